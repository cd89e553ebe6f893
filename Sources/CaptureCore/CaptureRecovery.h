#pragma once

#include <cstdint>
#include <optional>

#include "Error.h"
#include "Uuid.h"

namespace lumeno {

// The controller's restart policy for whole capture sessions: backoff 1, 2, 4, 8, 16, 30 … s, reset after a
// minute of running, and a generation that stale callbacks (abandoned session, before a sleep) fail to match.
// Times are seconds of monotonic uptime supplied by the caller.
class CaptureRecovery {
public:
    CaptureRecovery() = default;

    const Uuid& generation() const { return generation_; }
    bool sleeping() const { return sleeping_; }
    std::int64_t retryAttempt() const { return retryAttempt_; }

    void captureReady(double now);
    // The delay in seconds before the next try.
    double captureFailed(double now);
    static double retryDelay(std::int64_t attempt);
    // Whether the service says the user switched the feed off.
    static bool feedDisabled(const Error& error);

    void invalidate();
    void sleep();
    void wake();
    bool accepts(const Uuid& generation) const;

private:
    Uuid generation_ = Uuid::random();
    bool sleeping_ = false;
    std::int64_t retryAttempt_ = 0;
    std::optional<double> readySince_;
};

}  // namespace lumeno
