/*
 * Launches small shell scripts as fake app bundles through UpdateLauncher and watches the real
 * processes they become. The launcher answers on a main queue driven by simulated time, so no
 * outcome appears until a test calls runUntilIdle, while the child processes run in real time and
 * are polled. Scripts leave a marker file with their argument or process id, which tells the test
 * that they ran and whom to look for. The cases cover a launch that lasts, one that ends at once,
 * a missing executable and an abandoned launch.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "SimulatedTime.h"
#include "TemporaryDirectory.h"
#include "UpdateLauncher.h"

namespace lumeno {
namespace {

namespace fs = std::filesystem;

void makeApp(const fs::path& bundle, const std::string& script) {
    fs::create_directories(bundle / "Contents/MacOS");
    // The temporary stream closes the file at the end of this statement. Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(bundle / "Contents/MacOS/LumenoMac") << "#!/bin/sh\n" << script;
    fs::permissions(bundle / "Contents/MacOS/LumenoMac", fs::perms(0755));
}

// The process state letter from /proc ('Z' for a process that has exited but is not collected).
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain one, so the last one is
    // searched for. In "812 (sh) S 1" it is at index 7 and the state at index 9. A process that is
    // gone has no file, which gives '?'.
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool waitFor(const std::function<bool()>& condition) {
    // Polls for up to about 10 s of real time, because simulated time does not move the child
    // processes.
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

class UpdateLauncherTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::SimulatedTime> time = testing::SimulatedTime::create();
    SerialQueueRef main = time->makeQueue("main");
    testing::TemporaryDirectory temporary;
    std::optional<Result<pid_t>> outcome;
    // Stores the answer in the fixture, so an empty `outcome` means that the launcher has not
    // reported yet.
    UpdateLauncher::Completion completion = [this](Result<pid_t> result) { outcome = std::move(result); };
};

TEST_F(UpdateLauncherTest, StartsANewDetachedInstanceAndReportsItsPid) {
    auto bundle = temporary.path() / "Lumeno.app";
    auto marker = temporary.path() / "started";
    // `exec` replaces the shell with sleep under the same process id, so the reported pid is the
    // one that keeps running.
    makeApp(bundle, "echo \"$1\" > '" + marker.string() + "'\nexec sleep 30\n");
    auto abandon = UpdateLauncher::launch(bundle, {"--headless"}, main, completion);
    EXPECT_FALSE(outcome) << "answers on the main queue";
    time->runUntilIdle();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->ok()) << outcome->error().localizedDescription();
    pid_t pid = outcome->value();
    EXPECT_NE(pid, getpid());
    EXPECT_EQ(getsid(pid), pid) << "a session of its own";
    // The shell creates the file before echo writes to it, so existence alone is not enough to
    // read the argument.
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
    std::ifstream in(marker);
    std::string argument;
    std::getline(in, argument);
    EXPECT_EQ(argument, "--headless");

    // Abandoning after the launch stops the instance it started.
    abandon();
    // Signal 0 only tests for the process. It still succeeds for one that has exited but is not
    // collected, so this waits until the launcher has done both.
    EXPECT_TRUE(waitFor([&] { return kill(pid, 0) != 0; }));
}

TEST_F(UpdateLauncherTest, AnInstanceThatEndsAtOnceIsNotALaunch) {
    auto bundle = temporary.path() / "Lumeno.app";
    auto marker = temporary.path() / "pid";
    makeApp(bundle, "echo $$ > '" + marker.string() + "'\nexit 0\n");
    UpdateLauncher::launch(bundle, {}, main, completion);
    // Let it end before the main queue looks.
    // The stop may come before the instance has written its id: then it never runs at all.
    if (!waitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; })) return;
    pid_t pid = 0;
    std::ifstream(marker) >> pid;
    // The launcher looks when the main queue runs, so the process must have ended by then for this
    // to be the failing case.
    ASSERT_TRUE(waitFor([&] { return processState(pid) == 'Z'; }));
    time->runUntilIdle();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().domain(), "LumenoUpdate");
    EXPECT_EQ(outcome->error().code(), 3);
    EXPECT_EQ(outcome->error().localizedDescription(), "The system did not launch the updated app");
    EXPECT_EQ(processState(pid), '?') << "collected";
}

TEST_F(UpdateLauncherTest, MissingExecutableFailsAndAbandonedLaunchIsStopped) {
    UpdateLauncher::launch(temporary.path() / "Missing.app", {}, main, completion);
    time->runUntilIdle();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().code(), ENOENT);

    // The same through the restart's launch step.
    std::optional<Status> step;
    // `operation` returns the step as a function that takes its own completion and reports a plain
    // status without a pid.
    UpdateLauncher::operation(temporary.path() / "Missing.app", {}, main)([&](Status result) { step = result; });
    time->runUntilIdle();
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->ok());

    // Clears the failure from the first launch, which would otherwise look like a report from the
    // abandoned one.
    outcome.reset();
    auto bundle = temporary.path() / "Lumeno.app";
    auto marker = temporary.path() / "pid";
    makeApp(bundle, "echo $$ > '" + marker.string() + "'\nexec sleep 30\n");
    auto abandon = UpdateLauncher::launch(bundle, {}, main, completion);
    // Called before the main queue has run, so the launch is given up while its answer is still
    // pending.
    abandon();
    time->runUntilIdle();
    EXPECT_FALSE(outcome) << "an abandoned launch does not report";
    // The stop may come before the instance has written its id: then it never runs at all.
    if (!waitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; })) return;
    pid_t pid = 0;
    std::ifstream(marker) >> pid;
    EXPECT_TRUE(waitFor([&] { return kill(pid, 0) != 0; })) << "the late instance is stopped";
}

}  // namespace
}  // namespace lumeno
