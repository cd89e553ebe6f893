#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Error.h"

namespace lumeno {

// One session's network-recovery window: at most 45 s, attempts spaced 1, 2, 4, 8, 8 … s apart.
// Times are seconds of monotonic uptime supplied by the caller.
class TransportRecovery {
public:
    TransportRecovery() = default;

    bool active() const { return deadline_.has_value(); }
    std::optional<double> deadline() const { return deadline_; }
    std::optional<double> attemptStarted() const { return attemptStarted_; }
    double nextAttempt() const { return nextAttempt_; }
    std::int64_t attempt() const { return attempt_; }

    // A network interruption. `deadline` may shorten a window that opens now; an open window keeps its end.
    void interrupted(double now, std::optional<double> deadline);
    bool expired(double now) const;
    // True, and marks the attempt started, when a reconnection attempt may begin now.
    bool beginAttempt(double now);
    void complete();

    // Whether the error is a transient network or service fault worth another attempt.
    static bool retryable(const Error& error);
    // The error for a provider retry reported over the live socket; nothing for any other code.
    static std::optional<Error> providerFailure(const std::optional<std::string>& code, std::string message);

private:
    std::optional<double> deadline_;
    std::optional<double> attemptStarted_;
    double nextAttempt_ = 0;
    std::int64_t attempt_ = 0;
};

}  // namespace lumeno
