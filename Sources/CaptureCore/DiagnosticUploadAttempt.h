#pragma once

#include <optional>
#include <string>

#include "Uuid.h"

namespace lumeno {

// The bookkeeping of one diagnostics upload attempt: at most one runs at a time, it ends once
// (completed, failed or timed out), and answers stamped with an older attempt's id change nothing.
// Owned by one thread; no locking.
class DiagnosticUploadAttempt {
public:
    // How long an attempt may run before it counts as timed out.
    static constexpr double timeout = 50;

    // A new attempt's id, or nothing (and no change) while one is running. `now` is wall-clock seconds.
    std::optional<Uuid> begin(double now);
    // Ends the running attempt `id` as "completed" or "failed"; false for any other id.
    bool finish(const Uuid& id, bool success);
    // Ends the running attempt `id` as "timed_out" when `now` has reached its deadline.
    bool expire(const Uuid& id, double now);

    const std::optional<Uuid>& id() const { return id_; }
    // "idle", "running", "completed", "failed" or "timed_out".
    const std::string& state() const { return state_; }
    double deadline() const { return deadline_; }

private:
    std::optional<Uuid> id_;
    std::string state_ = "idle";
    // The distant past until the first attempt.
    double deadline_ = -62135596800.0;
};

}  // namespace lumeno
