#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GateEvent.h"

namespace lumeno {

// Decides which wire audio (24 kHz mono s16le) reaches the transcription service. Closed, it holds the
// most recent second as pre-roll; loud audio for 80 ms opens it and releases the pre-roll; 10 s of quiet
// closes it with a pause. Never reads a clock: durations come from byte counts.
class SpeechGate {
public:
    static constexpr std::int64_t bytesPerSecond = 48000;

    SpeechGate() = default;

    // Feeds one chunk. `capturedAt` (seconds since 1970) only feeds the speech-run timestamps.
    // Returns zero, one or two events, to be sent in order.
    std::vector<GateEvent> consume(std::string data, std::optional<double> capturedAt);

    // The ten-key report; resets both peaks.
    std::map<std::string, std::string> diagnostics();

    bool active() const { return active_; }
    std::optional<double> speechStartedAt() const { return speechStartedAt_; }

    // RMS level of s16le samples in dBFS, floored at -160.
    static double level(std::string_view pcm);

private:
    void appendPreRoll(std::string_view data);
    std::string takePreRoll();

    bool active_ = false;
    std::optional<double> speechStartedAt_;
    std::optional<double> lastSpeechAt_;
    // Pre-roll ring: `preRoll_` is allocated once at full capacity; `preRollStart_` is the oldest byte.
    std::string preRoll_;
    std::int64_t preRollStart_ = 0;
    std::int64_t preRollSize_ = 0;
    // Onset and quiet durations are kept as byte counts so that they add up exactly.
    std::int64_t onsetBytes_ = 0;
    std::int64_t quietBytes_ = 0;
    std::int64_t inputBytes_ = 0;
    std::int64_t outputBytes_ = 0;
    std::int64_t discardedBytes_ = 0;
    std::int64_t opens_ = 0;
    std::int64_t pauses_ = 0;
    double peak_ = -160;
    double idlePeak_ = -160;
    std::int64_t lastPreRollBytes_ = 0;
};

}  // namespace lumeno
