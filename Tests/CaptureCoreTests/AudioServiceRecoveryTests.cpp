/*
 * Feeds timed sequences of microphone failures, readiness reports and resets to the policy that
 * decides when a restart is due. A sequence is a list of steps, and apply turns each into one call
 * on the policy, whose state carries over from step to step. Order therefore matters within a
 * sequence, while a new policy for each one keeps them independent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AudioServiceRecovery.h"

using lumeno::AudioServiceRecovery;
using lumeno::Error;

namespace {

// One step of a sequence fed to a policy created (awake) at 90.
struct Step {
    // The kinds otherCode, otherDomain and noPermission each change one condition of noAudio: the
    // error code, the error domain or the permission flag. This shows that all three must match
    // for a failure to count.
    enum Kind { noAudio, otherCode, otherDomain, noPermission, ready, reset } kind;
    double at;
    bool expected = false;  // the answer of a failure
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

bool apply(AudioServiceRecovery& policy, const Step& step) {
    switch (step.kind) {
        case Step::noAudio: return policy.failed(Error::make("LumenoAudio", 5, "silent"), true, step.at);
        case Step::otherCode: return policy.failed(Error::make("LumenoAudio", 4, "no microphone"), true, step.at);
        case Step::otherDomain: return policy.failed(Error::make("Lumeno", 5, "other"), true, step.at);
        case Step::noPermission: return policy.failed(Error::make("LumenoAudio", 5, "silent"), false, step.at);
        // Readiness and resets have no answer to check, so the false returned here matches the
        // default of expected.
        case Step::ready: policy.ready(step.at); return false;
        case Step::reset: policy.reset(step.at); return false;
    }
    return false;
}

}  // namespace

// A restart needs at least three counted failures and at least 60 s since the first of them.
// Failures at 100, 130 and 159 span 59 s and are refused, while one at 160 is accepted. Time alone
// is not enough either: in the readiness row the failure at 170 comes 70 s after the first but is
// only the second.
TEST(AudioServiceRecovery, RequestsARestartOnlyForALongRunOfSilentMicrophoneFailures) {
    using S = Step;
    const Sequence sequences[] = {
        {"three over 61 s, 71 s awake", {{S::noAudio, 100}, {S::noAudio, 130}, {S::noAudio, 161, true}}},
        {"third too early, fourth in time",
         {{S::noAudio, 100}, {S::noAudio, 130}, {S::noAudio, 159}, {S::noAudio, 160, true}}},
        {"keeps answering while the run lasts",
         {{S::noAudio, 100}, {S::noAudio, 130}, {S::noAudio, 161, true}, {S::noAudio, 170, true}}},
        {"a wake clears the run",
         {{S::noAudio, 100}, {S::reset, 120}, {S::noAudio, 130}, {S::noAudio, 161}, {S::noAudio, 190, true}}},
        {"another code clears the run",
         {{S::noAudio, 100}, {S::otherCode, 110}, {S::noAudio, 130}, {S::noAudio, 161}, {S::noAudio, 190, true}}},
        {"another domain clears the run",
         {{S::noAudio, 100}, {S::otherDomain, 110}, {S::noAudio, 130}, {S::noAudio, 161}, {S::noAudio, 190, true}}},
        {"no permission clears the run",
         {{S::noAudio, 100}, {S::noPermission, 110}, {S::noAudio, 130}, {S::noAudio, 161},
          {S::noAudio, 190, true}}},
        {"a minute of readiness clears the run",
         {{S::noAudio, 100}, {S::noAudio, 130}, {S::ready, 200}, {S::noAudio, 261}, {S::noAudio, 290},
          {S::noAudio, 321, true}}},
        {"a short readiness keeps the run",
         {{S::noAudio, 100}, {S::noAudio, 130}, {S::ready, 140}, {S::noAudio, 199, true}}},
        {"readiness counts from its last report",
         {{S::noAudio, 100}, {S::ready, 110}, {S::ready, 150}, {S::noAudio, 170}, {S::noAudio, 180, true}}},
        {"a failure ends readiness",
         {{S::noAudio, 100}, {S::ready, 110}, {S::noAudio, 120}, {S::noAudio, 200, true}}},
    };
    // Readiness clears the run only when the next failure comes a minute or more after the last
    // report. Ready at 200 and failing at 261 starts a new run, but ready at 140 and failing at
    // 199 is 59 s, so the failures at 100 and 130 still count.
    for (const auto& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        AudioServiceRecovery policy(90);
        for (const auto& step : sequence.steps) {
            SCOPED_TRACE(testing::Message() << "at " << step.at);
            EXPECT_EQ(apply(policy, step), step.expected);
        }
    }
}

TEST(AudioServiceRecovery, ResetForgetsEverything) {
    AudioServiceRecovery policy(90);
    policy.ready(95);
    policy.failed(Error::make("LumenoAudio", 5, "silent"), true, 100);
    // The awake time moves to the moment of the reset and does not go back to the 90 given to the
    // constructor.
    policy.reset(300);
    EXPECT_EQ(policy.failures, 0);
    EXPECT_FALSE(policy.firstFailure);
    EXPECT_FALSE(policy.readySince);
    EXPECT_EQ(policy.awakeSince, 300);
}
