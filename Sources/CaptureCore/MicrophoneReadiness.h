#pragma once

#include <cstdint>
#include <string_view>

namespace lumeno {

// Follows the converted microphone buffers of one microphone start: first audio, runs of digital
// silence, and buffers that stopped arriving (10 s before the first one, 30 s after).
class MicrophoneReadiness {
public:
    explicit MicrophoneReadiness(double now) : lastBuffer_(now) {}

    // Records one converted buffer; true exactly for the first non-empty buffer since creation.
    bool receive(std::string_view pcm, double now);

    bool confirmed() const { return confirmed_; }
    // Length of the current run of all-zero buffers.
    double zeroSeconds() const;
    bool digitalSilence() const;
    bool expired(double now) const;

private:
    bool confirmed_ = false;
    // Kept in bytes so that a run of buffers adds up exactly.
    std::int64_t zeroBytes_ = 0;
    double lastBuffer_;
};

}  // namespace lumeno
