#pragma once

#include <cstdint>
#include <optional>

namespace lumeno {

// What a session does when the audio hardware configuration changes: at most three rebuilds in a row,
// each given 10 s to produce audio; past rebuilds are forgotten after a minute of flowing audio.
class MicrophoneReconfiguration {
public:
    enum class Action { rebuild, waiting, failed };

    MicrophoneReconfiguration() = default;

    Action changed(double now);
    // The current rebuild has waited 10 s or more without audio.
    bool expired(double now) const;
    void receivedAudio(double now);

    std::optional<double> started() const { return started_; }
    std::int64_t attempts() const { return attempts_; }

private:
    std::optional<double> started_;
    std::optional<double> recovered_;
    std::int64_t attempts_ = 0;
};

}  // namespace lumeno
