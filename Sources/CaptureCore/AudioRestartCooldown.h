#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeno {

// The one-attempt-every-30-minutes rule that the daemon and the application each apply to restarts
// of the audio service, and the text form in which the daemon keeps its last attempt.
struct AudioRestartCooldown {
    static constexpr double seconds = 1800;

    // Times are wall-clock seconds since 1970. A last attempt in the future blocks until 30 minutes
    // after that recorded time; an unusable `now` or last attempt blocks.
    static bool allowed(std::optional<double> lastAttempt, double now);

    // The whole text as a finite decimal number: no whitespace, no line break, nothing after it.
    static std::optional<double> parse(std::string_view text);
    // The shortest plain decimal text that reads back to the same value (1734100000.5).
    static std::string format(double value);
};

}  // namespace lumeno
