/*
 * Moves one attempt at a time from running to a final state; id_ holds a value only while an
 * attempt runs.
 */
#include "DiagnosticUploadAttempt.h"

namespace lumeno {

std::optional<Uuid> DiagnosticUploadAttempt::begin(double now) {
    if (id_) return std::nullopt;
    id_ = Uuid::random();
    state_ = "running";
    deadline_ = now + timeout;
    return id_;
}

bool DiagnosticUploadAttempt::finish(const Uuid& id, bool success) {
    // An empty id_ equals no id, so a second finish changes nothing.
    if (id_ != id) return false;
    id_.reset();
    state_ = success ? "completed" : "failed";
    return true;
}

bool DiagnosticUploadAttempt::expire(const Uuid& id, double now) {
    if (id_ != id || now < deadline_) return false;
    id_.reset();
    state_ = "timed_out";
    return true;
}

}  // namespace lumeno
