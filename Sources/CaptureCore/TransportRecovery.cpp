/*
 * Tracks one recovery window and paces the reconnection attempts inside it. The caller reports a
 * fault through interrupted, polls beginAttempt until it grants an attempt, then calls either
 * interrupted again or complete. The presence of deadline_ is what marks the window as open, and
 * the static functions classify errors without touching that state.
 */
#include "TransportRecovery.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace lumeno {

namespace {

constexpr double window = 45;

bool retryablePosix(std::int64_t code) {
    switch (code) {
    case EPIPE:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

bool retryableUrl(std::int64_t code) {
    switch (code) {
    case URLError::timedOut:
    case URLError::cannotFindHost:
    case URLError::cannotConnectToHost:
    case URLError::networkConnectionLost:
    case URLError::dnsLookupFailed:
    case URLError::notConnectedToInternet:
        return true;
    default:
        return false;
    }
}

bool retryableService(const Error& error) {
    switch (error.code()) {
    case 408:
    case 429:
    case 502:
    case 503:
    case 504:
        return true;
    // A conflict is transient only with one of these two service codes; a 409 without a code is
    // final.
    case 409: {
        const auto* code = error.string(Error::lumenoCodeKey);
        return code && (*code == "lease_expired" || *code == "stream_busy");
    }
    default:
        return false;
    }
}

}  // namespace

void TransportRecovery::interrupted(double now, std::optional<double> deadline) {
    if (!active()) {
        const double limit = now + window;
        // Written so that a NaN deadline falls back to the full window instead of never expiring.
        deadline_ = deadline && *deadline < limit ? *deadline : limit;
    }
    attemptStarted_.reset();
    attempt_ += 1;
    const auto k = std::min<std::int64_t>(attempt_, 6);
    // Attempts 1 to 4 wait 1, 2, 4 and 8 s; the fifth would wait 16 but is capped at 8. Limiting k
    // keeps the exponent small however long the count grows.
    nextAttempt_ = now + std::min(std::ldexp(1.0, static_cast<int>(k - 1)), 8.0);
}

bool TransportRecovery::expired(double now) const { return active() && now >= *deadline_; }

bool TransportRecovery::beginAttempt(double now) {
    // Once granted, an attempt blocks further ones until interrupted clears attemptStarted_.
    if (!active() || now >= *deadline_ || attemptStarted_ || now < nextAttempt_) return false;
    attemptStarted_ = now;
    return true;
}

void TransportRecovery::complete() { *this = TransportRecovery(); }

bool TransportRecovery::retryable(const Error& error) {
    if (error.domain() == Error::posixDomain) return retryablePosix(error.code());
    if (error.domain() == Error::urlDomain) return retryableUrl(error.code());
    if (error.domain() == "Lumeno") return retryableService(error);
    return false;
}

std::optional<Error> TransportRecovery::providerFailure(const std::optional<std::string>& code, std::string message) {
    // An absent code compares unequal to the string, so it also yields nothing.
    if (code != "provider_retry") return std::nullopt;
    return Error::make("Lumeno", 503, std::move(message), {{Error::lumenoCodeKey, "provider_retry"}});
}

}  // namespace lumeno
