#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SimulatedTime.h"
#include "UpdateRelaunch.h"

namespace lumeno {
namespace {

using State = UpdateRelaunch::State;

// Three operations whose completions the test holds and answers when it likes (or schedules
// after a delay on simulated time).
class RelaunchRig {
public:
    explicit RelaunchRig(std::array<double, 3> limits = {75, 45, 20}, double overall = 150) {
        time = testing::SimulatedTime::create();
        main = time->makeQueue("main");
        auto operation = [this](std::size_t index) {
            return [this, index](UpdateRelaunch::Completion completion) -> UpdateRelaunch::Abandon {
                started[index]++;
                pending[index] = completion;
                if (durations[index]) {
                    main->asyncAfter(*durations[index], [completion, this, index] { completion(results[index]); });
                }
                return [this, index] { abandoned[index]++; };
            };
        };
        relaunch = UpdateRelaunch::create(
            main, {operation(0), operation(1), operation(2)}, limits, overall,
            [this](State state, const std::optional<std::string>& message) {
                changes.push_back(UpdateRelaunch::rawValue(state));
                if (message) messages.push_back(*message);
            },
            [this](bool success) { finishes.push_back(success); });
    }

    void complete(std::size_t index, Status result = Ok{}) {
        pending[index](std::move(result));
        time->runUntilIdle();
    }

    std::shared_ptr<testing::SimulatedTime> time;
    SerialQueueRef main;
    std::shared_ptr<UpdateRelaunch> relaunch;
    std::array<std::optional<double>, 3> durations;
    std::array<Status, 3> results{Ok{}, Ok{}, Ok{}};
    std::array<UpdateRelaunch::Completion, 3> pending;
    std::array<int, 3> started{};
    std::array<int, 3> abandoned{};
    std::vector<std::string> changes;
    std::vector<std::string> messages;
    std::vector<bool> finishes;
};

TEST(UpdateRelaunch, RunsThreeStepsInOrderAndCompletes) {
    RelaunchRig rig;
    rig.durations = {74, 44, 19};
    ASSERT_TRUE(rig.relaunch->start());
    EXPECT_EQ(rig.relaunch->state(), State::draining);
    EXPECT_TRUE(rig.relaunch->running());
    rig.time->advance(137);
    EXPECT_EQ(rig.relaunch->state(), State::completed);
    EXPECT_EQ(rig.changes, (std::vector<std::string>{"draining", "releasing", "launching", "completed"}));
    EXPECT_TRUE(rig.messages.empty());
    EXPECT_EQ(rig.finishes, std::vector<bool>{true});
    EXPECT_EQ(rig.abandoned, (std::array<int, 3>{0, 0, 0}));
    // Nothing left behind: the overall timer is cancelled.
    rig.time->advance(1000);
    EXPECT_EQ(rig.finishes.size(), 1u);
    EXPECT_FALSE(rig.relaunch->start());
    EXPECT_FALSE(rig.relaunch->running());
}

TEST(UpdateRelaunch, EachStepLimitFailsItsStep) {
    struct Case {
        std::array<std::optional<double>, 3> durations;
        double failsAt;
        const char* state;
        std::size_t abandonedStep;
    };
    const Case cases[] = {
        {{std::nullopt, 1, 1}, 75, "draining", 0},
        {{70, 40, 30}, 130, "launching", 2},
        {{1, std::nullopt, 1}, 46, "releasing", 1},
    };
    for (const auto& c : cases) {
        RelaunchRig rig;
        rig.durations = c.durations;
        ASSERT_TRUE(rig.relaunch->start());
        rig.time->advance(c.failsAt - 0.001);
        EXPECT_TRUE(rig.relaunch->running()) << c.state;
        rig.time->advance(0.001);
        EXPECT_EQ(rig.relaunch->state(), State::failed) << c.state;
        EXPECT_EQ(rig.messages, std::vector<std::string>{std::string("Update restart timed out during ") + c.state});
        EXPECT_EQ(rig.finishes, std::vector<bool>{false});
        EXPECT_EQ(rig.abandoned[c.abandonedStep], 1) << c.state;
        // The late success of the timed-out step changes nothing.
        rig.time->advance(500);
        EXPECT_EQ(rig.relaunch->state(), State::failed);
        EXPECT_EQ(rig.finishes.size(), 1u);
        EXPECT_EQ(rig.started[2], c.abandonedStep == 2 ? 1 : 0);
    }
}

TEST(UpdateRelaunch, OverallLimitIsTheBackstop) {
    // Step limits adding up to more than the overall limit: the overall timer fires first.
    RelaunchRig rig({75, 45, 40}, 150);
    rig.durations = {74, 44, std::nullopt};
    ASSERT_TRUE(rig.relaunch->start());
    rig.time->advance(150);
    EXPECT_EQ(rig.relaunch->state(), State::failed);
    EXPECT_EQ(rig.messages, std::vector<std::string>{"Update restart timed out during launching"});
    EXPECT_EQ(rig.abandoned[2], 1);
}

TEST(UpdateRelaunch, StepErrorFailsWithItsMessage) {
    RelaunchRig rig;
    ASSERT_TRUE(rig.relaunch->start());
    rig.complete(0);
    EXPECT_EQ(rig.relaunch->state(), State::releasing);
    rig.complete(1, Error::make("Lumeno", 404, "Lease not found"));
    EXPECT_EQ(rig.relaunch->state(), State::failed);
    EXPECT_EQ(rig.messages, std::vector<std::string>{"Update restart failed during releasing: Lease not found"});
    EXPECT_EQ(rig.changes, (std::vector<std::string>{"draining", "releasing", "failed"}));
    EXPECT_EQ(rig.finishes, std::vector<bool>{false});
}

TEST(UpdateRelaunch, StartIsRefusedWhileRunningAndAllowedAfterFailure) {
    RelaunchRig rig;
    ASSERT_TRUE(rig.relaunch->start());
    auto firstDrain = rig.pending[0];
    EXPECT_FALSE(rig.relaunch->start());
    EXPECT_EQ(rig.started[0], 1);
    EXPECT_EQ(rig.changes.size(), 1u);

    rig.relaunch->cancel("Update restart interrupted by sleep — click to retry");
    EXPECT_EQ(rig.relaunch->state(), State::failed);
    EXPECT_EQ(rig.abandoned[0], 1);

    ASSERT_TRUE(rig.relaunch->start());
    EXPECT_EQ(rig.started[0], 2);
    // The first run's drain answers late: ignored, the second run still waits for its own.
    firstDrain(Ok{});
    rig.time->runUntilIdle();
    EXPECT_EQ(rig.relaunch->state(), State::draining);
    // And the first run's timers are gone: only the second run's 75 s limit counts.
    rig.time->advance(74);
    EXPECT_EQ(rig.relaunch->state(), State::draining);
    rig.complete(0);
    rig.complete(1);
    rig.complete(2);
    EXPECT_EQ(rig.relaunch->state(), State::completed);
    EXPECT_EQ(rig.finishes, (std::vector<bool>{false, true}));
}

TEST(UpdateRelaunch, CancelOnlyActsWhileRunning) {
    RelaunchRig rig;
    rig.relaunch->cancel("Update restart cancelled by Quit");
    EXPECT_EQ(rig.relaunch->state(), State::idle);
    EXPECT_TRUE(rig.changes.empty());

    for (int step = 0; step < 3; ++step) {
        RelaunchRig running;
        ASSERT_TRUE(running.relaunch->start());
        for (int i = 0; i < step; ++i) running.complete(static_cast<std::size_t>(i));
        running.relaunch->cancel("Update restart cancelled by Quit");
        EXPECT_EQ(running.relaunch->state(), State::failed);
        EXPECT_EQ(running.abandoned[static_cast<std::size_t>(step)], 1);
        EXPECT_EQ(running.messages, std::vector<std::string>{"Update restart cancelled by Quit"});
        // A second cancel after failing does nothing.
        running.relaunch->cancel("again");
        EXPECT_EQ(running.messages.size(), 1u);
        EXPECT_EQ(running.finishes, std::vector<bool>{false});
    }

    RelaunchRig done;
    ASSERT_TRUE(done.relaunch->start());
    done.complete(0);
    done.complete(1);
    done.complete(2);
    done.relaunch->cancel("late");
    EXPECT_EQ(done.relaunch->state(), State::completed);
}

TEST(UpdateRelaunch, CompletionFromAnotherThreadHopsToMainQueue) {
    RelaunchRig rig;
    ASSERT_TRUE(rig.relaunch->start());
    std::thread([&] { rig.pending[0](Ok{}); }).join();
    EXPECT_EQ(rig.relaunch->state(), State::draining);
    rig.time->runUntilIdle();
    EXPECT_EQ(rig.relaunch->state(), State::releasing);
}

TEST(UpdateRelaunch, InvalidLimitsAreProgrammingErrors) {
    auto time = testing::SimulatedTime::create();
    auto op = [](UpdateRelaunch::Completion) -> UpdateRelaunch::Abandon { return {}; };
    EXPECT_THROW(UpdateRelaunch::create(time->makeQueue("m"), {op, op, op}, {1, 0, 1}, 1, {}, {}),
                 std::invalid_argument);
    EXPECT_THROW(UpdateRelaunch::create(time->makeQueue("m"), {op, op, op}, {1, 1, 1}, -1, {}, {}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace lumeno
