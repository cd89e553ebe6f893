/*
 * Turns successive session failures into a growing wait, and holds a random generation that
 * `sleep`, `wake` and `invalidate` replace, so that `accepts` refuses callbacks carrying an
 * earlier one.
 */
#include "CaptureRecovery.h"

#include <algorithm>
#include <cmath>

namespace lumeno {

void CaptureRecovery::captureReady(double now) {
    // Repeated calls keep the first time, so the minute counts from when the session first became
    // ready.
    if (!readySince_) readySince_ = now;
}

double CaptureRecovery::captureFailed(double now) {
    // A session that ran for a minute starts the backoff over.
    if (readySince_ && now - *readySince_ >= 60) retryAttempt_ = 0;
    readySince_.reset();
    const auto attempt = retryAttempt_ + 1;
    // The stored count stops at 7 and the exponent at 5, so the sixth failure and later ones
    // compute 32, which is cut to 30.
    retryAttempt_ = std::min<std::int64_t>(attempt, 7);
    return std::min(std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(attempt, 6) - 1)), 30.0);
}

double CaptureRecovery::retryDelay(std::int64_t attempt) {
    // Clamp before subtracting so that extreme attempt numbers cannot overflow.
    const auto exponent = attempt <= 1 ? 0 : std::min<std::int64_t>(attempt - 1, 5);
    return std::min(std::ldexp(1.0, static_cast<int>(exponent)), 30.0);
}

bool CaptureRecovery::feedDisabled(const Error& error) {
    if (error.domain() != "Lumeno" || (error.code() != 403 && error.code() != 409)) return false;
    const auto* code = error.string(Error::lumenoCodeKey);
    return code && *code == "feed_disabled";
}

void CaptureRecovery::invalidate() {
    generation_ = Uuid::random();
    // `retryAttempt_` stays as it is, so sleeping or waking does not shorten the backoff.
    readySince_.reset();
}

void CaptureRecovery::sleep() {
    sleeping_ = true;
    invalidate();
}

void CaptureRecovery::wake() {
    sleeping_ = false;
    invalidate();
}

bool CaptureRecovery::accepts(const Uuid& generation) const { return !sleeping_ && generation == generation_; }

}  // namespace lumeno
