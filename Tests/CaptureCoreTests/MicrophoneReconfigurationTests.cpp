/*
 * Checks how often an audio path may be rebuilt after configuration changes, using made-up times
 * in seconds. A change asks for an action, and audio arriving in time completes the rebuild and
 * clears its start time. The attempts made so far are forgotten only when a change comes at least
 * a minute after the last recovery.
 */
#include <gtest/gtest.h>

#include <vector>

#include "MicrophoneReconfiguration.h"

using namespace lumeno;
using Action = MicrophoneReconfiguration::Action;

TEST(MicrophoneReconfiguration, AtMostThreeRebuildsUntilAudioHasFlowedForAMinute) {
    struct Step {
        bool change;  // a configuration change; otherwise audio from the rebuilt path
        double now;
        Action action;  // for a change
        std::int64_t attempts;
    };
    // The third recovery is at 41. The change at 100.9 is 59.9 seconds later and still fails,
    // while the one at 102 is 61 seconds later and counts as attempt 1 again. The refused changes
    // in between do not restart the minute. Audio rows leave the action as {}, which the loop does
    // not read.
    const std::vector<Step> steps = {
        {true, 0, Action::rebuild, 1},   {false, 1, {}, 1},
        {true, 20, Action::rebuild, 2},  {false, 21, {}, 2},
        {true, 40, Action::rebuild, 3},  {false, 41, {}, 3},
        {true, 60, Action::failed, 3},   {true, 100.9, Action::failed, 3},
        {true, 102, Action::rebuild, 1},
    };
    MicrophoneReconfiguration reconfiguration;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        if (step.change) {
            EXPECT_EQ(reconfiguration.changed(step.now), step.action);
        } else {
            reconfiguration.receivedAudio(step.now);
            EXPECT_EQ(reconfiguration.started(), std::nullopt);
        }
        EXPECT_EQ(reconfiguration.attempts(), step.attempts);
    }
    EXPECT_EQ(reconfiguration.started(), 102.0);
}

TEST(MicrophoneReconfiguration, ARebuildGetsTenSecondsToProduceAudio) {
    MicrophoneReconfiguration reconfiguration;
    EXPECT_FALSE(reconfiguration.expired(1e9));
    EXPECT_EQ(reconfiguration.changed(0), Action::rebuild);
    // A change during a rebuild neither uses up an attempt nor restarts the ten seconds, which
    // still end at 10. That limit is inclusive.
    EXPECT_EQ(reconfiguration.changed(5), Action::waiting);
    EXPECT_FALSE(reconfiguration.expired(9.999));
    EXPECT_TRUE(reconfiguration.expired(10));
    EXPECT_EQ(reconfiguration.changed(10), Action::failed);
    EXPECT_EQ(reconfiguration.started(), 0.0);
    EXPECT_EQ(reconfiguration.attempts(), 1);

    reconfiguration.receivedAudio(10);  // too late to count as a recovery
    EXPECT_EQ(reconfiguration.started(), 0.0);
    EXPECT_TRUE(reconfiguration.expired(11));

    MicrophoneReconfiguration inTime;
    inTime.changed(0);
    inTime.receivedAudio(9.99);
    EXPECT_EQ(inTime.started(), std::nullopt);
    EXPECT_FALSE(inTime.expired(100));
    inTime.receivedAudio(50);  // audio without a rebuild changes nothing
    EXPECT_EQ(inTime.changed(69.98), Action::rebuild);
    EXPECT_EQ(inTime.attempts(), 2);  // 59.99 s after the recovery: not yet forgotten
}
