/*
 * Exercises MacDiagnostics against a real journal in a temporary folder, with simulated time
 * passed in. Tests record through MacDiagnostics and read back through journal()->snapshot(), so
 * they check what was stored and not just that a call returned. Session tests open the same folder
 * twice, because the second instance is the one that reports how the first ended. Failure tests
 * put a plain file where the folder should be and read the resulting messages from a captured log
 * sink.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Diagnostics/MacDiagnostics.h"
#include "Log.h"
#include "SimulatedTime.h"
#include "TemporaryDirectory.h"

using namespace lumeno;

namespace {
// The sink captures `this`, so the destructor has to clear it before `lines` goes away. Tests
// declare this first, which makes it the last local destroyed: whatever the diagnostics log while
// being torn down still reaches a live object.
struct CapturedLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    CapturedLog() {
        Log::setSink([this](Log::Level, const std::string& category, const std::string& message) {
            std::lock_guard lock(mutex);
            lines.push_back(category + ": " + message);
        });
    }
    ~CapturedLog() { Log::setSink({}); }
};

// Event names in journal order. An unreadable journal gives an empty list, but the EXPECT has
// already failed the test by then, so a count of 0 cannot pass by accident.
std::vector<std::string> events(DiagnosticJournal& journal) {
    std::vector<std::string> names;
    auto records = journal.snapshot();
    EXPECT_TRUE(records.ok());
    if (!records) return names;
    for (const auto& record : *records) names.push_back(record.at("event"));
    return names;
}
}  // namespace

TEST(MacDiagnostics, RecordsThroughTheJournalAndEndsItsSession) {
    lumeno::testing::TemporaryDirectory home;
    auto time = lumeno::testing::SimulatedTime::create();
    auto dir = home.path() / "Library/Logs/Lumeno";
    {
        MacDiagnostics diagnostics(dir, "1.6.1", *time);
        ASSERT_NE(diagnostics.journal(), nullptr);
        EXPECT_EQ(diagnostics.directory(), dir);
        EXPECT_EQ(diagnostics.worker()->label(), "lumeno.diagnostics-upload");
        // `capture_id` is kept while `not_allowed` is dropped; the unknown key does not cost the
        // whole record.
        diagnostics.record("capture_ready", {{"capture_id", "A"}, {"not_allowed", "x"}});
        diagnostics.finish();
        auto snapshot = diagnostics.journal()->snapshot();
        ASSERT_TRUE(snapshot.ok());
        auto& records = *snapshot;
        auto ready = std::find_if(records.begin(), records.end(), [](auto& r) { return r.at("event") == "capture_ready"; });
        ASSERT_NE(ready, records.end());
        EXPECT_EQ(ready->at("capture_id"), "A");
        EXPECT_EQ(ready->count("not_allowed"), 0u);
    }
    // A clean finish leaves nothing for the next run to report.
    MacDiagnostics next(dir, "1.6.1", *time);
    auto names = events(*next.journal());
    EXPECT_EQ(std::count(names.begin(), names.end(), "previous_unclean_exit"), 0);
}

// Destruction without finish() does not count as a clean end. The count is exactly 1, so the new
// run does not report itself, although it is unfinished too.
TEST(MacDiagnostics, AnUnfinishedRunIsReportedByTheNext) {
    lumeno::testing::TemporaryDirectory home;
    auto time = lumeno::testing::SimulatedTime::create();
    { MacDiagnostics crashed(home.path(), "1.6.1", *time); }
    MacDiagnostics next(home.path(), "1.6.1", *time);
    auto names = events(*next.journal());
    EXPECT_EQ(std::count(names.begin(), names.end(), "previous_unclean_exit"), 1);
}

TEST(MacDiagnostics, WithoutAJournalRecordingIsANoOpAndSaysWhyOnce) {
    CapturedLog log;
    lumeno::testing::TemporaryDirectory home;
    auto blocker = home.path() / "file";
    std::ofstream(blocker) << "x";
    auto time = lumeno::testing::SimulatedTime::create();
    // A path below a regular file can never be created as a folder, so the journal cannot open.
    MacDiagnostics diagnostics(blocker / "Lumeno", "1.6.1", *time);
    EXPECT_EQ(diagnostics.journal(), nullptr);
    diagnostics.record("capture_ready");
    diagnostics.finish();
    // Still one line after record() and finish(): only the constructor reported.
    ASSERT_EQ(log.lines.size(), 1u);
    // rfind(prefix, 0) == 0 means "starts with"; the reason after the prefix is left open.
    EXPECT_EQ(log.lines[0].rfind("diagnostics: Cannot initialize diagnostic log: ", 0), 0u) << log.lines[0];

    MacDiagnostics noHome(Error::make(Error::posixDomain, ENOENT, "no home"), "1.6.1", *time);
    EXPECT_EQ(noHome.journal(), nullptr);
    EXPECT_EQ(log.lines.back(), "diagnostics: Cannot initialize diagnostic log: no home");
}

TEST(MacDiagnostics, AFailedWriteIsLoggedAndSwallowed) {
    CapturedLog log;
    lumeno::testing::TemporaryDirectory home;
    auto time = lumeno::testing::SimulatedTime::create();
    auto dir = home.path() / "Lumeno";
    MacDiagnostics diagnostics(dir, "1.6.1", *time);
    ASSERT_NE(diagnostics.journal(), nullptr);
    // The journal's folder turns into a file behind its back.
    std::filesystem::remove_all(dir);
    // With a file at the folder's path, the next write has nowhere to go.
    std::ofstream(dir) << "x";
    diagnostics.record("capture_ready");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("diagnostics: Cannot write diagnostic log: ", 0), 0u) << log.lines[0];
}

TEST(MacDiagnostics, ConcurrentRecordsGetConsecutiveSequenceNumbers) {
    lumeno::testing::TemporaryDirectory home;
    auto time = lumeno::testing::SimulatedTime::create();
    MacDiagnostics diagnostics(home.path(), "1.6.1", *time);
    std::thread a([&] { diagnostics.record("capture_ready", {{"stage", "a"}}); });
    std::thread b([&] { diagnostics.record("capture_ready", {{"stage", "b"}}); });
    a.join();
    b.join();
    std::vector<long> sequences;
    auto records = diagnostics.journal()->snapshot();
    ASSERT_TRUE(records.ok());
    for (const auto& record : *records) {
        if (record.at("event") == "capture_ready") sequences.push_back(std::stol(record.at("sequence")));
    }
    ASSERT_EQ(sequences.size(), 2u);
    // Either thread may record first, so 4 then 5 and 5 then 4 both pass, while a repeated number
    // or a gap fails.
    EXPECT_EQ(std::abs(sequences[0] - sequences[1]), 1);
}
