#pragma once

#include <cstdint>
#include <optional>

#include "Error.h"

namespace lumeno {

// Decides when capture failures look like a wedged system audio service rather than an ordinary
// microphone problem: three or more "no audio in time" failures spread over at least a minute, with
// the microphone permitted, after at least a minute awake and listening. Times are seconds of uptime.
struct AudioServiceRecovery {
    static constexpr const char* audioDomain = "LumenoAudio";
    static constexpr std::int64_t noAudioInTimeCode = 5;
    static constexpr std::int64_t requiredFailures = 3;
    static constexpr double requiredSpan = 60;

    std::optional<double> firstFailure;
    std::optional<double> readySince;
    std::int64_t failures = 0;
    double awakeSince = 0;

    explicit AudioServiceRecovery(double now) : awakeSince(now) {}

    // Wake, sleep, start or stop of listening: a run of failures never spans such an event.
    void reset(double now);
    // The capture has become ready.
    void ready(double now);
    // Records a capture failure; true when an audio-service restart should be requested now.
    bool failed(const Error& error, bool permissionGranted, double now);

private:
    void clearRun();
};

}  // namespace lumeno
