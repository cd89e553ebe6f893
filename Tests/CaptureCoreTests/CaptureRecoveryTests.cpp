/*
 * Exercises the retry policy of the capture: how long to wait after a failure, when the waiting
 * starts over, and which callbacks still count. captureReady stores a time that matters only at
 * the next captureFailed, which counts the failure and returns the delay in seconds. A generation
 * identifier marks the current run, and invalidate, sleep and wake each replace it. Those three
 * also forget the readiness but keep the failure count.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "CaptureRecovery.h"

using namespace lumeno;

TEST(CaptureRecovery, ConsecutiveFailuresBackOffToThirtySeconds) {
    CaptureRecovery recovery;
    // The delay doubles from 1 s, and the sixth would be 32 but is capped at 30.
    const std::vector<double> delays = {1, 2, 4, 8, 16, 30, 30, 30, 30};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        EXPECT_EQ(recovery.captureFailed(static_cast<double>(i)), delays[i]) << "failure " << i + 1;
        // The counter stops at 7, so a long series of failures cannot make it grow without limit.
        EXPECT_EQ(recovery.retryAttempt(), std::min<std::int64_t>(static_cast<std::int64_t>(i) + 1, 7));
    }
}

// The three failures at 0 mean that the next one waits 8 s if the count is kept and 1 s if it
// starts over. Ready at 10 and failing at 70 is exactly 60 s, which is enough; failing at 69.9 is
// not. A second readiness at 50 does not move the start, or the failure at 70 would see only 20 s.
TEST(CaptureRecovery, AMinuteOfRunningStartsTheBackoffOver) {
    struct Case {
        const char* name;
        std::vector<double> readyAt;
        double failedAt;
        double delay;
    };
    const Case cases[] = {
        {"exactly a minute", {10}, 70, 1},
        {"just short of a minute", {10}, 69.9, 8},
        {"a later readiness keeps the first time", {10, 50}, 70, 1},
        {"never ready", {}, 1000, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRecovery recovery;
        for (int i = 0; i < 3; ++i) recovery.captureFailed(0);
        for (double at : c.readyAt) recovery.captureReady(at);
        EXPECT_EQ(recovery.captureFailed(c.failedAt), c.delay);
        // The failure also forgets the readiness: the next failure continues the backoff.
        EXPECT_EQ(recovery.captureFailed(c.failedAt + 500), c.delay * 2);
    }
}

// The extreme values show that the number must be limited before any arithmetic: subtracting 1
// from the minimum or doubling up to the maximum would overflow.
TEST(CaptureRecovery, RetryDelayForAnyAttemptNumber) {
    struct Case {
        std::int64_t attempt;
        double delay;
    };
    const Case cases[] = {
        {std::numeric_limits<std::int64_t>::min(), 1}, {-3, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16},
        {6, 30}, {7, 30}, {100, 30}, {std::numeric_limits<std::int64_t>::max(), 30},
    };
    for (const auto& c : cases) EXPECT_EQ(CaptureRecovery::retryDelay(c.attempt), c.delay) << c.attempt;
}

// The answer needs the Lumeno domain, a code of 403 or 409, and the exact string feed_disabled. An
// array that contains that string gives false, so the type of the value has to be checked before
// it is compared.
TEST(CaptureRecovery, FeedDisabledAnswer) {
    struct Case {
        Error error;
        bool disabled;
    };
    const Case cases[] = {
        {Error("Lumeno", 403, {{Error::lumenoCodeKey, "feed_disabled"}}), true},
        {Error("Lumeno", 409, {{Error::lumenoCodeKey, "feed_disabled"}}), true},
        {Error("Lumeno", 401, {{Error::lumenoCodeKey, "feed_disabled"}}), false},
        {Error("Lumeno", 403), false},
        {Error("Lumeno", 409, {{Error::lumenoCodeKey, "stream_busy"}}), false},
        {Error("Lumeno", 403, {{Error::lumenoCodeKey, nlohmann::json::array({"feed_disabled"})}}), false},
        {Error("LumenoCapture", 403, {{Error::lumenoCodeKey, "feed_disabled"}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(CaptureRecovery::feedDisabled(c.error), c.disabled) << c.error.code();
}

TEST(CaptureRecovery, GenerationsRejectStaleCallbacks) {
    CaptureRecovery recovery;
    // This is a copy, so it keeps the old identifier for comparison after the policy has moved on.
    const Uuid first = recovery.generation();
    EXPECT_TRUE(recovery.accepts(first));
    EXPECT_FALSE(recovery.accepts(Uuid::random()));
    recovery.captureFailed(0);
    recovery.captureFailed(0);

    recovery.invalidate();
    const Uuid second = recovery.generation();
    EXPECT_NE(second, first);
    EXPECT_FALSE(recovery.accepts(first));
    EXPECT_TRUE(recovery.accepts(second));

    recovery.sleep();
    EXPECT_TRUE(recovery.sleeping());
    EXPECT_NE(recovery.generation(), second);
    // While asleep even the current generation is refused, so no callback can get through before
    // wake.
    EXPECT_FALSE(recovery.accepts(recovery.generation()));
    EXPECT_FALSE(recovery.accepts(second));

    const Uuid asleep = recovery.generation();
    recovery.wake();
    EXPECT_FALSE(recovery.sleeping());
    EXPECT_NE(recovery.generation(), asleep);
    EXPECT_TRUE(recovery.accepts(recovery.generation()));
    // Waking makes a new generation as well, so an identifier taken during sleep does not become
    // valid afterwards.
    EXPECT_FALSE(recovery.accepts(asleep));
    EXPECT_FALSE(recovery.accepts(second));

    EXPECT_EQ(recovery.retryAttempt(), 2);  // generations leave the backoff alone
}

TEST(CaptureRecovery, ANewGenerationForgetsReadiness) {
    // Pointers to member functions run the same steps against each of the three calls.
    for (auto change : {&CaptureRecovery::invalidate, &CaptureRecovery::sleep, &CaptureRecovery::wake}) {
        CaptureRecovery recovery;
        recovery.captureFailed(0);
        recovery.captureReady(10);
        (recovery.*change)();
        EXPECT_EQ(recovery.captureFailed(100), 2);  // no reset although 90 s passed since readiness
    }
}
