/*
 * Checks how TransportRecovery limits reconnecting after a lost connection, and which errors are
 * worth a retry. The first interruption opens a window with a deadline, later ones lengthen the
 * delay before the next attempt, and complete() ends the window and resets the backoff. Times are
 * plain seconds passed in by the caller, so the tests need no real clock. The static functions are
 * checked separately: one classifies errors, the other turns a provider code into an error that
 * the first accepts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "TransportRecovery.h"

using namespace lumeno;

TEST(TransportRecovery, FirstInterruptionOpensAWindowAndAdmitsOneAttemptAtATime) {
    TransportRecovery recovery;
    EXPECT_FALSE(recovery.active());
    // Without an interruption there is no window, so no attempt is admitted and nothing can
    // expire, however late the time.
    EXPECT_FALSE(recovery.beginAttempt(0));
    EXPECT_FALSE(recovery.expired(1e9));

    // The window lasts 45 s, giving 145, and the first attempt is held back for 1 s, until 101.
    recovery.interrupted(100, std::nullopt);
    EXPECT_TRUE(recovery.active());
    EXPECT_EQ(recovery.deadline(), 145.0);
    EXPECT_EQ(recovery.attempt(), 1);
    EXPECT_EQ(recovery.nextAttempt(), 101.0);
    // A refused attempt must leave no start time, or the attempt at 101 would look like a second
    // one running at once.
    EXPECT_FALSE(recovery.beginAttempt(100.5));
    EXPECT_EQ(recovery.attemptStarted(), std::nullopt);
    EXPECT_TRUE(recovery.beginAttempt(101));
    EXPECT_EQ(recovery.attemptStarted(), 101.0);
    EXPECT_FALSE(recovery.beginAttempt(102));  // that attempt is still running
    EXPECT_EQ(recovery.attemptStarted(), 101.0);
}

TEST(TransportRecovery, TheCallerMayOnlyShortenANewWindow) {
    struct Case {
        std::optional<double> given;
        double deadline;
    };
    // The deadline is the earlier of the given time and 100 + 45. NaN and infinity count as no
    // value at all.
    const Case cases[] = {
        {std::nullopt, 145},
        {120, 120},
        {145, 145},
        {200, 145},
        {std::numeric_limits<double>::quiet_NaN(), 145},
        {std::numeric_limits<double>::infinity(), 145},
    };
    for (const auto& c : cases) {
        TransportRecovery recovery;
        recovery.interrupted(100, c.given);
        EXPECT_EQ(recovery.deadline(), c.deadline) << (c.given ? *c.given : -1);
    }
}

TEST(TransportRecovery, LaterInterruptionsBackOffWithoutMovingTheDeadline) {
    TransportRecovery recovery;
    recovery.interrupted(100, std::nullopt);
    ASSERT_TRUE(recovery.beginAttempt(101));
    // The given 131 would shorten a new window, but this one is already open, so the deadline
    // stays. The second interruption waits 2 s from its own time, 130, which gives 132.
    recovery.interrupted(130, 131);
    EXPECT_EQ(recovery.deadline(), 145.0);
    EXPECT_EQ(recovery.nextAttempt(), 132.0);
    EXPECT_EQ(recovery.attemptStarted(), std::nullopt);  // the running attempt was abandoned
    EXPECT_FALSE(recovery.beginAttempt(131.9));
    EXPECT_TRUE(recovery.beginAttempt(132));

    TransportRecovery steps;
    // The delay doubles from 1 s and stops growing at 8 s, while attempt() keeps counting up to 8.
    const std::vector<double> delays = {1, 2, 4, 8, 8, 8, 8, 8};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        const double now = 1000 + static_cast<double>(i);
        steps.interrupted(now, std::nullopt);
        EXPECT_EQ(steps.nextAttempt() - now, delays[i]) << "interruption " << i + 1;
    }
    EXPECT_EQ(steps.attempt(), 8);
    EXPECT_EQ(steps.deadline(), 1045.0);
}

TEST(TransportRecovery, TheWindowEndsAtTheDeadlineOrOnCompletion) {
    TransportRecovery recovery;
    recovery.interrupted(100, std::nullopt);
    EXPECT_FALSE(recovery.expired(144.999));
    EXPECT_TRUE(recovery.expired(145));
    // The deadline itself is already too late. This check has to come before the next one: once an
    // attempt is running, a refusal at 145 would no longer prove anything about the deadline.
    EXPECT_FALSE(recovery.beginAttempt(145));
    EXPECT_TRUE(recovery.beginAttempt(144.999));

    recovery.complete();
    EXPECT_FALSE(recovery.active());
    EXPECT_EQ(recovery.deadline(), std::nullopt);
    EXPECT_EQ(recovery.attemptStarted(), std::nullopt);
    EXPECT_EQ(recovery.attempt(), 0);
    EXPECT_EQ(recovery.nextAttempt(), 0.0);
    EXPECT_FALSE(recovery.expired(1e9));
    // The next attempt time is back to 0, so it is the closed window that refuses this call and
    // not the delay.
    EXPECT_FALSE(recovery.beginAttempt(200));

    recovery.interrupted(300, std::nullopt);  // a fresh window with a fresh backoff
    EXPECT_EQ(recovery.deadline(), 345.0);
    EXPECT_EQ(recovery.nextAttempt(), 301.0);
}

TEST(TransportRecovery, RetryableErrors) {
    auto lumeno = [](std::int64_t code, UserInfo info = {}) { return Error("Lumeno", code, std::move(info)); };
    struct Case {
        Error error;
        bool retryable;
    };
    std::vector<Case> cases;
    // The codes are given by name because errno numbers differ between platforms.
    for (int code : {EPIPE, ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET, ENOTCONN, ETIMEDOUT,
                     ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH}) {
        cases.push_back({Error(Error::posixDomain, code), true});
    }
    for (int code : {ENOENT, EACCES, EINTR, 0}) cases.push_back({Error(Error::posixDomain, code), false});
    for (auto code : {URLError::timedOut, URLError::cannotFindHost, URLError::cannotConnectToHost,
                      URLError::networkConnectionLost, URLError::dnsLookupFailed, URLError::notConnectedToInternet}) {
        cases.push_back({Error(Error::urlDomain, code), true});
    }
    for (auto code : {URLError::cancelled, URLError::badURL, URLError::badServerResponse,
                      URLError::secureConnectionFailed, URLError::serverCertificateUntrusted}) {
        cases.push_back({Error(Error::urlDomain, code), false});
    }
    for (int code : {408, 429, 502, 503, 504}) cases.push_back({lumeno(code), true});
    for (int code : {0, 3, 400, 401, 404, 410, 422, 500, 501}) cases.push_back({lumeno(code), false});
    // A 409 is retryable only with one of these two codes in its info. A missing code, or a number
    // in place of a string, leaves it final, and the same code does not make a 403 retryable.
    cases.push_back({lumeno(409, {{Error::lumenoCodeKey, "stream_busy"}}), true});
    cases.push_back({lumeno(409, {{Error::lumenoCodeKey, "lease_expired"}}), true});
    cases.push_back({lumeno(409, {{Error::lumenoCodeKey, "feed_disabled"}}), false});
    cases.push_back({lumeno(409), false});
    cases.push_back({lumeno(409, {{Error::lumenoCodeKey, nlohmann::json(409)}}), false});
    cases.push_back({lumeno(403, {{Error::lumenoCodeKey, "stream_busy"}}), false});
    // A code only counts in its own domain.
    cases.push_back({Error("LumenoCapture", 503), false});
    cases.push_back({Error(Error::posixDomain, 503), false});
    cases.push_back({Error("Lumeno", ECONNRESET), false});
    cases.push_back({Error("LumenoAudio", URLError::timedOut), false});

    for (const auto& c : cases) {
        EXPECT_EQ(TransportRecovery::retryable(c.error), c.retryable) << c.error.domain() << " " << c.error.code();
    }
}

TEST(TransportRecovery, ProviderRetryBecomesARetryableServiceError) {
    auto error = TransportRecovery::providerFailure("provider_retry", "Transcription is busy, retrying.");
    // Stops the test here on failure, since the lines below dereference the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "Lumeno");
    EXPECT_EQ(error->code(), 503);
    EXPECT_EQ(error->localizedDescription(), "Transcription is busy, retrying.");
    ASSERT_NE(error->string(Error::lumenoCodeKey), nullptr);
    EXPECT_EQ(*error->string(Error::lumenoCodeKey), "provider_retry");
    // Retryable through its 503 status; the provider_retry code in its info is not what decides
    // this.
    EXPECT_TRUE(TransportRecovery::retryable(*error));

    // The code must match exactly, including case. Anything else gives no error object, which
    // leaves the failure to the caller.
    for (const auto& code : std::vector<std::optional<std::string>>{std::nullopt, "", "provider_failed", "PROVIDER_RETRY"}) {
        EXPECT_EQ(TransportRecovery::providerFailure(code, "x"), std::nullopt) << code.value_or("<none>");
    }
}
