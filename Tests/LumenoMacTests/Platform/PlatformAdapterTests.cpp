/*
 * Runs the Qt queue, task hand-off, signal watcher, terminal output and file-backed defaults
 * against real threads, signals and files. Tests with posted work first make sure the application
 * exists, post their tasks, then spin the event loop on the test thread until a condition holds.
 * The lambdas capture locals by reference, so a test has to wait for its tasks before those locals
 * go away. The defaults tests use a temporary folder and open a second store on the same file to
 * see what was really written.
 */
#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "Platform/FileUserDefaults.h"
#include "Platform/HeadlessFrontEnd.h"
#include "Platform/QtMainQueue.h"
#include "Platform/QtTaskHandoff.h"
#include "Platform/QtTestLoop.h"
#include "Platform/TerminalAlerts.h"
#include "Platform/TerminationSignals.h"
#include "TemporaryDirectory.h"

namespace lumeno::testing {
namespace {

QCoreApplication& application() { return qtApplication(); }

bool runUntil(const std::function<bool()>& done) { return runQtUntil(done); }

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type, so a regular file's 0100600 compares as 0600. The struct
    // starts zeroed, so a path that cannot be examined gives 0, which matches no mode expected
    // below.
    return info.st_mode & 0777;
}

TEST(QtMainQueue, RunsTasksInOrderFromAnyThreadAndHonoursCancellation) {
    application();
    const auto queue = QtMainQueue::create();
    std::vector<std::string> ran;
    queue->async([&] {
        EXPECT_TRUE(queue->isCurrent());
        ran.push_back("first");
    });
    std::thread other([&] {
        EXPECT_FALSE(queue->isCurrent());
        queue->async([&] { ran.push_back("from another thread"); });
        // Due at 10 ms, before "delayed" at 20 ms: had the cancellation failed, "cancelled" would
        // be the fourth entry and the comparison below would not match.
        auto cancelled = queue->asyncAfter(0.01, [&] { ran.push_back("cancelled"); });
        cancelled->cancel();
        queue->asyncAfter(0.02, [&] { ran.push_back("delayed"); });
    });
    // Joining before the next post fixes the order: "from another thread" is queued ahead of
    // "second".
    other.join();
    queue->async([&] { ran.push_back("second"); });
    ASSERT_TRUE(runUntil([&] { return ran.size() >= 4; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "from another thread", "second", "delayed"}));
}

// Posted while the loop runs, with nothing else between the threads: each task sees what its poster
// wrote before posting it, in posting order. (Under ThreadSanitizer this fails when the hand-off goes
// only through Qt's event queue, whose locks the checker cannot see.)
TEST(QtMainQueue, ATaskSeesWhatItsPosterWroteBeforePostingIt) {
    application();
    const auto queue = QtMainQueue::create();
    std::vector<std::string> seen;
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) {
            auto text = std::make_shared<std::string>("task " + std::to_string(i));
            queue->async([&seen, text] { seen.push_back(*text); });
        }
    });
    // The result is kept and asserted only after the join, because an ASSERT returning early would
    // destroy a joinable thread and terminate the process.
    const bool all = runQtUntil([&] { return seen.size() == 50; }, 60000);
    poster.join();
    ASSERT_TRUE(all);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], "task " + std::to_string(i));
}

// The wake-up is sent after the task is queued and the lock let go, so an earlier wake-up can run
// the task that deletes the context while a poster is still waking the receiver, and posts keep coming
// after it is gone. Nothing may touch the deleted receiver (AddressSanitizer sees it) and no task runs
// after the one that deleted it.
TEST(QtTaskHandoff, ATaskMayDeleteTheContextWhileOtherThreadsPost) {
    application();
    for (int round = 0; round < 20; ++round) {
        auto* context = new QObject;
        // The hand-off lives outside the context it posts to, so the posters can go on calling it
        // after the context is deleted.
        QtTaskHandoff handoff(context);
        std::atomic<bool> deleted = false;
        std::atomic<int> ranAfter = 0;
        std::vector<std::thread> posters;
        for (int t = 0; t < 2; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    handoff.post([&] {
                        if (deleted) ++ranAfter;
                    });
                    // One thread posts the deleting task after its 21st post; its remaining 179
                    // posts and those of the other thread race with the deletion.
                    if (i == 20 && t == 0) {
                        handoff.post([&] {
                            deleted = true;
                            delete context;
                        });
                    }
                }
            });
        }
        const bool gone = runQtUntil([&] { return deleted.load(); }, 60000);
        for (auto& poster : posters) poster.join();
        // With the posters joined nothing more can arrive, so this pass gives leftover tasks their
        // chance to run and be counted.
        QCoreApplication::processEvents();
        ASSERT_TRUE(gone);
        EXPECT_EQ(ranAfter, 0);
    }
}

TEST(QtMainQueue, RepeatingTimerStopsWhenCancelled) {
    application();
    const auto queue = QtMainQueue::create();
    int runs = 0;
    WorkItemRef timer;
    // The callback cancels through the variable this call assigns, so the handle is declared
    // beforehand and captured by reference.
    timer = queue->repeating(0.005, [&] {
        if (++runs == 3) timer->cancel();
    });
    bool later = false;
    // 100 ms leaves room for about 20 periods of 5 ms, so a timer that ignored the cancellation
    // would count well past 3.
    queue->asyncAfter(0.1, [&] { later = true; });
    ASSERT_TRUE(runUntil([&] { return later; }));
    EXPECT_EQ(runs, 3);
}

TEST(TerminationSignals, DeliversSignalsOnTheMainThreadWithACount) {
    application();
    std::vector<std::pair<int, int>> seen;
    auto watcher = TerminationSignals::install([&](int number, int count) { seen.emplace_back(number, count); });
    ASSERT_TRUE(watcher);
    EXPECT_FALSE(TerminationSignals::install({}));  // one at a time
    // Raised only once the watcher is known to be installed, as the default action of either
    // signal ends the process. The count runs across both signals: SIGTERM gets 1, SIGINT gets 2.
    std::raise(SIGTERM);
    std::raise(SIGINT);
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{SIGTERM, 1}, {SIGINT, 2}}));
}

// Texts from the service reach the terminal; none of their bytes may steer it.
TEST(HeadlessFrontEnd, ServiceTextCannotSteerTheTerminal) {
    // Mixes escape sequences, a two-byte C1 control, a carriage return, delete and backspace with
    // valid UTF-8 that must survive. The literal is split after \x9b because the hex escape would
    // otherwise swallow the digits of "31m".
    const std::string hostile =
        "Denied\x1b]0;owned\x07 \x1b[2J\xc2\x9b" "31m\rred\x7f\x08 \xe2\x80\xa6 caf\xc3\xa9\nnext";
    const std::string line = HeadlessFrontEnd::line(0, "Capture failed: " + hostile);
    // Skips the prefix up to the double space. Control characters vanish but their printable
    // remainder stays, as in "]0;owned"; carriage return and line feed each become a space, which
    // keeps the entry on one line.
    EXPECT_EQ(line.substr(line.find("  ") + 2), "Capture failed: Denied]0;owned [2J31m red \xe2\x80\xa6 caf\xc3\xa9 next");

    std::ostringstream out;
    TerminalAlerts alerts(out);
    // Unlike the one-line form, an alert keeps the line feed before "next"; the carriage return
    // still becomes a space.
    alerts.runModal({"Connection failed", hostile, {"OK"}});
    EXPECT_EQ(out.str(), "Connection failed\nDenied]0;owned [2J31m red \xe2\x80\xa6 caf\xc3\xa9\nnext\n\xe2\x86\x92 OK\n");
}

TEST(FileUserDefaults, KeepsValuesPrivatelyAcrossRuns) {
    TemporaryDirectory folder;
    // Neither "config" nor "app" exists yet, so the store has to create the folders itself.
    const auto file = folder.path() / "config" / "app" / "defaults.json";
    {
        FileUserDefaults defaults(file);
        EXPECT_FALSE(defaults.boolForKey("didShowConnectionGuide"));
        defaults.setBool("didShowConnectionGuide", true);
        defaults.setValue("updateActivation", {{"version", "1.6.1"}});
        defaults.setValue("gone", 1);
        defaults.removeValue("gone");
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    FileUserDefaults again(file);
    EXPECT_TRUE(again.boolForKey("didShowConnectionGuide"));
    EXPECT_EQ(again.value("updateActivation"), nlohmann::json({{"version", "1.6.1"}}));
    EXPECT_FALSE(again.value("gone"));
}

TEST(FileUserDefaults, SetsAnUnreadableFileAsideAndStartsEmpty) {
    // "[1, 2]" is valid JSON but an array, not keyed values, so it is set aside just like text
    // that does not parse.
    for (const std::string contents : {"{not json", "[1, 2]", ""}) {
        SCOPED_TRACE(contents);
        TemporaryDirectory folder;
        const auto file = folder.path() / "defaults.json";
        // The temporary stream closes at the end of the statement, so the contents are on disk
        // before the store opens the file.
        std::ofstream(file) << contents;
        std::vector<std::string> logged;
        FileUserDefaults defaults(file, [&](const std::string& line) { logged.push_back(line); });
        EXPECT_FALSE(defaults.value("didShowConnectionGuide"));
        EXPECT_EQ(logged.size(), 1u);
        auto aside = file;
        // += extends the file name to "defaults.json.unreadable"; /= would name an entry beneath
        // it.
        aside += ".unreadable";
        EXPECT_TRUE(std::filesystem::exists(aside));
        defaults.setBool("didShowConnectionGuide", true);
        // The first store is still alive here, so the value must have been written by setBool
        // itself and not on destruction.
        EXPECT_TRUE(FileUserDefaults(file).boolForKey("didShowConnectionGuide"));
    }
}

}  // namespace
}  // namespace lumeno::testing
