/*
 * Drives queues from a simulated clock that moves when a test advances it, so delays and timers
 * are checked without real waiting. A test creates the time, makes queues from it, posts work, and
 * then calls advance or runUntilIdle, which runs the tasks that are due. The tasks write to locals
 * captured by reference, and the assertions read these afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedTime.h"

using lumeno::testing::SimulatedTime;

TEST(SimulatedTime, RunsDueTasksInTimeOrderThenSubmissionOrder) {
    auto time = SimulatedTime::create();
    auto queue = time->makeQueue("lumeno.test");
    std::vector<std::string> log;
    queue->asyncAfter(2, [&] { log.push_back("b@2"); });
    queue->asyncAfter(1, [&] { log.push_back("a@1"); });
    queue->asyncAfter(2, [&] { log.push_back("c@2"); });
    queue->async([&] { log.push_back("now"); });

    // The task posted last is due at once, so it runs first. The tasks due at 2 wait for the next
    // half second, which lands exactly on their due time and still runs them.
    time->advance(1.5);
    EXPECT_EQ(log, (std::vector<std::string>{"now", "a@1"}));
    time->advance(0.5);
    EXPECT_EQ(log, (std::vector<std::string>{"now", "a@1", "b@2", "c@2"}));
    EXPECT_DOUBLE_EQ(time->elapsed(), 2.0);
}

TEST(SimulatedTime, ClockReadsTheDueTimeInsideATask) {
    auto time = SimulatedTime::create(500.0, 1'700'000'000.0);
    auto queue = time->makeQueue("lumeno.test");
    double seenUptime = 0, seenWall = 0;
    queue->asyncAfter(3.25, [&] {
        seenUptime = time->uptime();
        seenWall = time->now();
    });
    // During the task the clock stands at 500 + 3.25, not at the end of the advance. Afterwards it
    // still moves the full 10 seconds, to 510.
    time->advance(10);
    EXPECT_DOUBLE_EQ(seenUptime, 503.25);
    EXPECT_DOUBLE_EQ(seenWall, 1'700'000'003.25);
    EXPECT_DOUBLE_EQ(time->uptime(), 510.0);
}

TEST(SimulatedTime, CancelledWorkNeverRuns) {
    auto time = SimulatedTime::create();
    auto queue = time->makeQueue("lumeno.test");
    int runs = 0;
    auto item = queue->asyncAfter(1, [&] { ++runs; });
    auto timer = queue->repeating(1, [&] { ++runs; });
    item->cancel();
    time->advance(2.5);
    EXPECT_EQ(runs, 2);  // the timer at 1 and 2
    timer->cancel();
    time->advance(10);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(time->pendingTasks(), 0u);
}

TEST(SimulatedTime, TimerCanCancelItselfAndScheduleMoreTimers) {
    auto time = SimulatedTime::create();
    auto queue = time->makeQueue("lumeno.test");
    std::vector<double> ticks;
    std::vector<double> nested;
    // Declared before the lambda because the callback captures the variable by reference and
    // cancels through it.
    lumeno::WorkItemRef timer;
    timer = queue->repeating(1, [&] {
        ticks.push_back(time->elapsed());
        // Each tick starts a one-shot half a second later, which starts another one.
        queue->asyncAfter(0.5, [&] {
            nested.push_back(time->elapsed());
            queue->asyncAfter(0.25, [&] { nested.push_back(time->elapsed()); });
        });
        if (ticks.size() == 3) timer->cancel();
    });
    // Cancelling on the third tick stops the timer but not the one-shots that tick had already
    // posted, so 3.5 and 3.75 still appear.
    time->advance(10);
    EXPECT_EQ(ticks, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(nested, (std::vector<double>{1.5, 1.75, 2.5, 2.75, 3.5, 3.75}));
}

TEST(SimulatedTime, TwoQueuesInterleaveOnOneClock) {
    auto time = SimulatedTime::create();
    auto main = time->makeQueue("main");
    auto audio = time->makeQueue("lumeno.audio");
    std::vector<std::string> log;
    // Both flags start as the opposite of the expected result, so a task that did not run would
    // fail the test.
    bool mainSawItself = false, audioSawMain = true;
    main->repeating(1, [&] {
        log.push_back("main");
        mainSawItself = main->isCurrent();
    });
    audio->asyncAfter(0.5, [&] {
        log.push_back("audio");
        audioSawMain = main->isCurrent();
        // A hop back to the other queue runs at the same instant, after this task.
        main->async([&] { log.push_back("hop"); });
    });
    audio->asyncAfter(1.5, [&] { log.push_back("audio"); });
    time->advance(2);
    EXPECT_EQ(log, (std::vector<std::string>{"audio", "hop", "main", "audio", "main"}));
    EXPECT_TRUE(mainSawItself);
    EXPECT_FALSE(audioSawMain);
    EXPECT_FALSE(main->isCurrent());
}

TEST(SimulatedTime, WorkPostedForNowRunsWithoutMovingTheClock) {
    auto time = SimulatedTime::create();
    auto queue = time->makeQueue("lumeno.test");
    int depth = 0;
    std::function<void()> chain = [&] {
        // Runs one to four post a further copy of the chain and the fifth posts nothing, which
        // lets runUntilIdle return.
        if (++depth < 5) queue->async(chain);
    };
    queue->async(chain);
    time->runUntilIdle();
    EXPECT_EQ(depth, 5);
    EXPECT_DOUBLE_EQ(time->elapsed(), 0.0);
}
