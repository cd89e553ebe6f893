/*
 * Runs the diagnostic journal against real files in a temporary folder, with a simulated clock so
 * that timestamps can be compared exactly. The fixture's open() makes a journal on the same folder
 * each time, so a second call acts as a later run over the files of the first. record() appends
 * lines to the current file and moves full files up by one number, and snapshot() and read() go
 * from the oldest file to the newest. begin() and end() bracket a session with a marker file, and
 * a marker found at the next begin() means that end() never finished.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DiagnosticJournal.h"
#include "FileSizeLimit.h"
#include "Json.h"
#include "Sha256.h"
#include "SimulatedTime.h"
#include "TemporaryDirectory.h"
#include "Text.h"
#include "Uuid.h"

using namespace lumeno;
using lumeno::testing::FileSizeLimit;
using lumeno::testing::SimulatedTime;
using lumeno::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, so check for existence separately where that
// difference matters.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces the whole file and creates it if needed, but not its folder, so a test calls open()
// first. A failed write is not reported here.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Line feeds are dropped, and a last line without one counts like any other. A test that cares
// about the final line feed has to compare the whole text.
std::vector<std::string> readLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Uses each parse result without checking it, so this is only for files in which every line is a
// whole record. Damaged files are read through snapshot() instead.
std::vector<Fields> readRecords(const fs::path& path) {
    std::vector<Fields> records;
    for (const auto& line : readLines(path)) records.push_back(Json::parse(line)->get<Fields>());
    return records;
}

// The mask removes the file type but keeps the special bits, so a stray setuid or sticky bit would
// fail the comparison as well.
mode_t permissions(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class DiagnosticJournalTest : public ::testing::Test {
protected:
    // ASSERT macros need a void function, so a failure is recorded with EXPECT and the caller gets
    // a null pointer.
    std::unique_ptr<DiagnosticJournal> open(std::int64_t maxBytes = DiagnosticJournal::defaultMaxBytes,
                                            std::int64_t copies = DiagnosticJournal::defaultCopies,
                                            std::optional<fs::path> directory = std::nullopt) {
        auto journal = DiagnosticJournal::create(directory.value_or(dir()), "1.6.1", maxBytes, copies, *time);
        EXPECT_TRUE(journal.ok()) << (journal.ok() ? "" : journal.error().localizedDescription());
        return journal.ok() ? std::move(journal).value() : nullptr;
    }
    fs::path dir() const { return temporary.path() / "Library" / "Logs" / "Lumeno"; }
    // Number 0 is the current file, and a higher number means older records.
    fs::path file(std::int64_t n) const {
        return n == 0 ? dir() / "events.jsonl" : dir() / ("events." + std::to_string(n) + ".jsonl");
    }

    TemporaryDirectory temporary;
    // The second number is the wall clock in Unix seconds and prints as 2027-01-15T08:00:00.250Z.
    // The quarter second is exact in binary, so the milliseconds do not suffer from rounding.
    std::shared_ptr<SimulatedTime> time = SimulatedTime::create(1000.0, 1'800'000'000.25);
};

}  // namespace

TEST_F(DiagnosticJournalTest, CreationChecksLimitsBeforeTouchingTheDisk) {
    // One bad size, one bad number of copies, and both at once: each value is checked by itself.
    for (auto [maxBytes, copies] : {std::pair<std::int64_t, std::int64_t>{0, 4}, {524288, 0}, {-1, -1}}) {
        auto journal = DiagnosticJournal::create(dir(), "1.6.1", maxBytes, copies, *time);
        ASSERT_FALSE(journal.ok());
        EXPECT_EQ(journal.error().domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(journal.error().code(), 514);
    }
    // "Library" is the topmost folder that creation would have to make, so its absence shows that
    // nothing was made at all.
    EXPECT_FALSE(fs::exists(temporary.path() / "Library"));
}

TEST_F(DiagnosticJournalTest, CreationMakesPrivateFoldersAndNoFiles) {
    auto journal = open();
    // The folders made on the way must be private too, not just the last one.
    for (const fs::path& folder : {temporary.path() / "Library", temporary.path() / "Library" / "Logs", dir()}) {
        EXPECT_EQ(permissions(folder), 0700u) << folder;
    }
    EXPECT_TRUE(fs::is_empty(dir()));
    EXPECT_TRUE(open());  // an existing folder is fine
    auto session = Uuid::parse(journal->sessionID());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->string(), journal->sessionID());  // canonical upper-case form

    writeText(temporary.path() / "blocker", "a file where a folder should be");
    auto blocked = DiagnosticJournal::create(temporary.path() / "blocker" / "Lumeno", "1.6.1", 1, 1, *time);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().domain(), Error::posixDomain);
}

TEST_F(DiagnosticJournalTest, DefaultFolderIsUnderHome) {
    const char* saved = std::getenv("HOME");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // run.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", temporary.path().c_str(), 1);
    auto folder = DiagnosticJournal::defaultDirectory();
    // HOME is put back before the first assertion, since a failing ASSERT leaves the test at once
    // and later tests would see the temporary value.
    if (previous) {
        ::setenv("HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, dir());
}

TEST_F(DiagnosticJournalTest, WritesOneSortedCompactLinePerRecord) {
    mode_t previousMask = ::umask(0);  // a permissive umask does not widen the file
    auto journal = open();
    ASSERT_TRUE(journal->record("process_started").ok());
    ::umask(previousMask);
    // .250 plus 1.5 seconds gives the .750 of the second line.
    time->shiftWallClock(1.5);
    ASSERT_TRUE(journal->record("capture_sample", {{"capture_id", "C1"}, {"reason", "dropped"}}).ok());

    // Compared as raw text, because key order, spacing and the line feed are all part of the
    // format. Keys are sorted, which puts "capture_id" before "event", and "reason" is missing
    // since it is not a listed key.
    EXPECT_EQ(readText(file(0)),
              "{\"event\":\"process_started\",\"sequence\":\"1\",\"session\":\"" + journal->sessionID() +
                  "\",\"timestamp\":\"2027-01-15T08:00:00.250Z\",\"version\":\"1.6.1\"}\n"
                  "{\"capture_id\":\"C1\",\"event\":\"capture_sample\",\"sequence\":\"2\",\"session\":\"" +
                  journal->sessionID() + "\",\"timestamp\":\"2027-01-15T08:00:01.750Z\",\"version\":\"1.6.1\"}\n");
    EXPECT_EQ(permissions(file(0)), 0600u);
}

TEST_F(DiagnosticJournalTest, JournalKeysWinAndFieldsAreSanitized) {
    auto journal = open();
    // The caller supplies all five keys that the journal sets itself, and every one must lose to
    // the journal's value. "user" is dropped, and the 100-letter event name is cut to 80.
    ASSERT_TRUE(journal
                    ->record(std::string(100, 'e'), {{"event", "forged"},
                                                     {"session", "forged"},
                                                     {"sequence", "99"},
                                                     {"version", "0.0"},
                                                     {"timestamp", "yesterday"},
                                                     {"stage", "fetch https://host/x?t=1 failed"},
                                                     {"user", "jane"}})
                    .ok());
    // Event names are cut in user-perceived characters.
    const std::string flag = "\U0001F1EB\U0001F1F7";
    std::string name;
    for (int i = 0; i < 100; ++i) name += flag;
    ASSERT_TRUE(journal->record(name).ok());

    auto records = readRecords(file(0));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (Fields{{"event", std::string(80, 'e')},
                                  {"session", journal->sessionID()},
                                  {"sequence", "1"},
                                  {"version", "1.6.1"},
                                  {"timestamp", "2027-01-15T08:00:00.250Z"},
                                  {"stage", "fetch [redacted] failed"}}));
    EXPECT_EQ(Text::length(records[1].at("event")), 80u);
    // A flag is one character but 8 bytes, so 80 of them are 640 bytes. A cut at 80 bytes would
    // leave only 10.
    EXPECT_EQ(records[1].at("event"), name.substr(0, 80 * flag.size()));
}

TEST_F(DiagnosticJournalTest, RotatesBeforeALineWouldPassTheLimit) {
    // The length of one line, measured on a journal elsewhere with the same clock and version.
    TemporaryDirectory elsewhere;
    // Session IDs and timestamps have a fixed width, and the sequence is the single digit "1" in
    // both journals, so this line is exactly as long as the first one written below.
    auto probe = open(DiagnosticJournal::defaultMaxBytes, 4, elsewhere.path());
    ASSERT_TRUE(probe->record("sample").ok());
    const std::size_t lineLength = readText(elsewhere.path() / "events.jsonl").size();

    auto journal = open(524288, 4);
    for (int n = 1; n <= 4; ++n) writeText(file(n), "rotated " + std::to_string(n) + "\n");
    // The filler with its line feed is lineLength short of the limit, so the next record fills the
    // file to exactly 524288 bytes.
    const std::string filler = std::string(524288 - lineLength - 1, 'x') + "\n";
    writeText(file(0), filler);

    // Exactly 524288 bytes: no rotation.
    ASSERT_TRUE(journal->record("sample").ok());
    EXPECT_EQ(fs::file_size(file(0)), 524288u);
    EXPECT_EQ(readText(file(1)), "rotated 1\n");

    // One byte more would pass the limit: 4 goes, 3..1 move up, the current file becomes 1.
    const std::string full = readText(file(0));
    ASSERT_TRUE(journal->record("sample").ok());
    EXPECT_EQ(readText(file(4)), "rotated 3\n");
    EXPECT_EQ(readText(file(3)), "rotated 2\n");
    EXPECT_EQ(readText(file(2)), "rotated 1\n");
    EXPECT_EQ(readText(file(1)), full);
    auto current = readRecords(file(0));
    ASSERT_EQ(current.size(), 1u);
    // The sequence goes on across a rotation; it belongs to the session and not to the file.
    EXPECT_EQ(current[0].at("sequence"), "2");
    EXPECT_FALSE(fs::exists(file(5)));
}

TEST_F(DiagnosticJournalTest, RotationMovesWhatExistsAndSkipsGaps) {
    // The 8 bytes of "current" and its line feed fit within 10, but no record does on top of them,
    // so the first one already rotates. File 3 moves to 4 and file 0 to 1, and the gap at 2 stays
    // a gap.
    auto journal = open(10, 4);
    writeText(file(0), "current\n");
    writeText(file(3), "three\n");
    ASSERT_TRUE(journal->record("sample").ok());
    EXPECT_EQ(readText(file(1)), "current\n");
    EXPECT_FALSE(fs::exists(file(2)));
    EXPECT_FALSE(fs::exists(file(3)));
    EXPECT_EQ(readText(file(4)), "three\n");
    EXPECT_EQ(readRecords(file(0)).size(), 1u);  // longer than the limit, alone in a fresh file
}

TEST_F(DiagnosticJournalTest, KeepsOnlyTheNewestCopies) {
    // With a limit of one byte, any file that holds something is full, so each record after the
    // first causes a rotation.
    auto journal = open(1, 2);
    writeText(file(1), "older run\n");
    // The current file is missing, so the first line needs no rotation and the older run's file stays.
    ASSERT_TRUE(journal->record("sample").ok());
    EXPECT_EQ(readText(file(1)), "older run\n");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(journal->record("sample").ok());

    auto records = journal->snapshot();
    ASSERT_TRUE(records.ok());
    std::vector<std::string> sequences;
    for (const auto& record : *records) sequences.push_back(record.at("sequence"));
    // Five records with two copies kept: record 3 pushes out the older run's file, 4 pushes out
    // record 1, and 5 pushes out record 2. That leaves 3 and 4 in the copies and 5 in the current
    // file.
    EXPECT_EQ(sequences, (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_FALSE(fs::exists(file(3)));
    // The file this test wrote itself has been pushed out by now, so these three were all made by
    // the journal and must have kept their mode when renamed.
    for (int n = 0; n <= 2; ++n) EXPECT_EQ(permissions(file(n)), 0600u) << n;
}

TEST_F(DiagnosticJournalTest, AFailedRotationLosesTheLineAndItsSequenceNumber) {
    auto journal = open(10, 2);
    writeText(file(0), "current\n");
    // A folder with something in it can neither be unlinked nor replaced by renaming a file over
    // it, so the rotation fails at its oldest copy.
    fs::create_directories(file(2) / "in-the-way");  // cannot be deleted as a file
    auto failed = journal->record("lost");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain(), Error::posixDomain);
    // The line is not added to the full file as a fallback, and the current file has not been
    // moved either.
    EXPECT_EQ(readText(file(0)), "current\n");

    fs::remove_all(file(2));
    ASSERT_TRUE(journal->record("kept").ok());
    auto records = readRecords(file(0));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("event"), "kept");
    // Number 1 was used up by the lost line, so the gap in the sequence shows a reader that
    // something is missing.
    EXPECT_EQ(records[0].at("sequence"), "2");
}

TEST_F(DiagnosticJournalTest, AnUnwritableCurrentFileFailsTheRecord) {
    auto journal = open();
    // A folder in the place of the current file makes it impossible to open for writing.
    fs::create_directories(file(0));
    auto failed = journal->record("lost");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain(), Error::posixDomain);
    // Reading it back fails too, rather than skipping what cannot be read.
    EXPECT_FALSE(journal->snapshot().ok());
}

TEST_F(DiagnosticJournalTest, MarkerRevealsAnUncleanExit) {
    {
        auto first = open();
        ASSERT_TRUE(first->begin().ok());
        EXPECT_EQ(Json::parse(readText(dir() / "active-session.json")),
                  (nlohmann::json{{"session", first->sessionID()}, {"version", "1.6.1"}}));
        EXPECT_EQ(permissions(dir() / "active-session.json"), 0600u);
        // No end(): the process died.
    }
    auto second = open();
    // The marker of the first run is still there, so this begin() records the unclean exit before
    // its own start.
    ASSERT_TRUE(second->begin().ok());
    ASSERT_TRUE(second->end().ok());
    EXPECT_FALSE(fs::exists(dir() / "active-session.json"));
    auto third = open();
    ASSERT_TRUE(third->begin().ok());

    auto records = third->snapshot();
    ASSERT_TRUE(records.ok());
    std::vector<std::string> lines;
    for (const auto& record : *records) {
        // Session IDs differ from run to run, so they are reduced to a label. "other" covers both
        // the first and the third session.
        lines.push_back(record.at("event") + " " + record.at("sequence") + " " +
                        (record.at("session") == second->sessionID() ? "second" : "other"));
    }
    // The unclean exit is recorded under the session that found it, with that session's number 1.
    // The third session starts without one, because end() removed the marker. The sequence starts
    // again at 1 in each session.
    EXPECT_EQ(lines, (std::vector<std::string>{"process_started 1 other", "previous_unclean_exit 1 second",
                                               "process_started 2 second", "process_exiting 3 second",
                                               "process_started 1 other"}));
    EXPECT_EQ(Json::parse(readText(dir() / "active-session.json"))->at("session"), third->sessionID());
}

TEST_F(DiagnosticJournalTest, MarkerFailuresAreReported) {
    auto journal = open();
    // The folder in the marker's place counts as a marker left behind, so the unclean exit is
    // recorded, but the new marker cannot be written over it.
    fs::create_directories(dir() / "active-session.json" / "in-the-way");
    auto begun = journal->begin();
    ASSERT_FALSE(begun.ok());
    EXPECT_EQ(begun.error().domain(), Error::posixDomain);
    auto records = readRecords(file(0));
    ASSERT_EQ(records.size(), 1u);  // the sequence stopped after the unclean-exit record
    EXPECT_EQ(records[0].at("event"), "previous_unclean_exit");

    auto ended = journal->end();
    ASSERT_FALSE(ended.ok());
    // The exit is recorded before the marker is removed, so the record is there even though end()
    // reports a failure.
    EXPECT_EQ(readRecords(file(0)).back().at("event"), "process_exiting");
    // A marker that is already gone is no failure.
    fs::remove_all(dir() / "active-session.json");
    EXPECT_TRUE(journal->end().ok());
}

TEST_F(DiagnosticJournalTest, SnapshotReplacesUnreadableLinesAndSanitizesTheRest) {
    auto journal = open(524288, 2);
    // No files at all is an empty journal and not an error.
    EXPECT_TRUE(journal->snapshot()->empty());

    writeText(file(2), "{\"event\":\"oldest\",\"sequence\":\"1\"}\n");
    // The escaped slashes only become a web address once the JSON is parsed, so redaction has to
    // work on the parsed values and not on the raw line.
    const std::string text =
        "{\"event\":\"a\",\"stage\":\"see https:\\/\\/host\\/x\",\"reason\":\"not allowed\","
        "\"timestamp\":\"2023-11-14T22:13:20.750Z\"}\n"
        "\n"
        "not json at all\n"
        "[\"an\",\"array\"]\n"
        "{\"event\":\"numbers\",\"code\":5}\n"
        "{\"event\":\"b\"}";  // no final line feed
    writeText(file(1), text);
    ASSERT_TRUE(journal->record("newest").ok());

    auto records = journal->snapshot();
    ASSERT_TRUE(records.ok());
    // Dated by the good record before it, known by its place and bytes.
    auto unreadable = [&text](const char* code, const std::string& line) {
        // The offset is counted from the start of the line's own file, and the hash covers the
        // line without its line feed. The time is that of record "a" without its fraction, .750.
        // Code 3840 stands for a line that is not JSON, and 4864 for JSON that is not an object of
        // strings.
        return Fields{{"event", "journal_record_unreadable"},
                      {"session", "journal"},
                      {"version", "1.6.1"},
                      {"timestamp", "2023-11-14T22:13:20Z"},
                      {"code", code},
                      {"stage", "line at byte " + std::to_string(text.find(line)) + ", sha256 " +
                                    Sha256::hex(line).substr(0, 16)}};
    };
    // One record comes from file 2, five from file 1 and one from the current file. The blank line
    // gives none.
    ASSERT_EQ(records->size(), 7u);
    EXPECT_EQ((*records)[0], (Fields{{"event", "oldest"}, {"sequence", "1"}}));
    EXPECT_EQ((*records)[1],
              (Fields{{"event", "a"}, {"stage", "see [redacted]"}, {"timestamp", "2023-11-14T22:13:20.750Z"}}));
    EXPECT_EQ((*records)[2], unreadable("3840", "not json at all"));
    EXPECT_EQ((*records)[3], unreadable("4864", "[\"an\",\"array\"]"));
    EXPECT_EQ((*records)[4], unreadable("4864", "{\"event\":\"numbers\",\"code\":5}"));
    EXPECT_EQ((*records)[5], (Fields{{"event", "b"}}));
    EXPECT_EQ((*records)[6].at("event"), "newest");
}

// The upload knows a record by its hash: what stands in for a bad line must not change while the
// journal goes on (new records, a new modification time) or when its file is rotated.
TEST_F(DiagnosticJournalTest, AnUnreadableLineGivesTheSameRecordOnEveryRead) {
    auto journal = open(4096, 3);
    ASSERT_TRUE(journal->record("before").ok());
    // Two identical lines, each cut off inside a string but ended by a line feed, so only their
    // places tell them apart.
    std::ofstream(file(0), std::ios::binary | std::ios::app) << "{\"event\":\"torn\n" << "{\"event\":\"torn\n";
    auto stand = [&] {
        std::vector<Fields> found;
        const auto records = journal->snapshot();
        EXPECT_TRUE(records.ok());
        if (!records) return found;
        for (const auto& record : *records) {
            if (record.at("event") == "journal_record_unreadable") found.push_back(record);
        }
        return found;
    };
    const auto first = stand();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0], first[1]);  // the same bytes in two places are two lines
    EXPECT_EQ(first[0].at("timestamp"), "2027-01-15T08:00:00Z");

    time->advance(3600);
    const struct timespec later[2] = {{1'900'000'000, 0}, {1'900'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file(0).c_str(), later, 0), 0);
    ASSERT_TRUE(journal->record("after").ok());
    EXPECT_EQ(stand(), first);

    while (!fs::exists(file(1))) ASSERT_TRUE(journal->record("filler", {{"stage", std::string(100, 'x')}}).ok());
    // The loop stops at the first rotation, so the bad lines are now in file 1 and none has been
    // pushed out. Their offsets within the file are the same as before, and so the records must be
    // too.
    EXPECT_EQ(stand(), first);
}

TEST_F(DiagnosticJournalTest, RecordsFromManyThreadsStayWholeAndOrdered) {
    // Small files and enough copies that rotation happens often and nothing is pushed out.
    auto journal = open(2048, 200);
    // 4 times 40 is 160 records, so even with a single record to a file they would stay within the
    // 200 copies.
    constexpr int threads = 4;
    constexpr int perThread = 40;
    // The workers only lower this flag, and the test checks it once after joining them.
    std::atomic<bool> clean = true;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                if (!journal->record("sample", {{"capture_id", "T" + std::to_string(t)}, {"stage", std::to_string(i)}})
                         .ok()) {
                    clean = false;
                }
            }
        });
    }
    // Reads while the others write and rotate. Here a snapshot may miss the newest records, but
    // numbers must rise strictly: a file seen twice or out of order during a rotation would break
    // that.
    workers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            auto records = journal->snapshot();
            if (!records.ok()) {
                clean = false;
                continue;
            }
            std::uint64_t last = 0;
            for (const auto& record : *records) {
                auto sequence = std::stoull(record.at("sequence"));
                if (record.at("event") != "sample" || sequence <= last) clean = false;
                last = sequence;
            }
        }
    });
    for (auto& worker : workers) worker.join();
    EXPECT_TRUE(clean);

    auto records = journal->snapshot();
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), static_cast<std::size_t>(threads * perThread));
    std::set<std::string> seen;
    for (std::size_t i = 0; i < records->size(); ++i) {
        const auto& record = (*records)[i];
        // Numbers without a gap and in file order mean that taking a number and writing its line
        // happen as one step. Were they separate, two threads could write 6 before 5.
        EXPECT_EQ(record.at("sequence"), std::to_string(i + 1));
        seen.insert(record.at("capture_id") + "/" + record.at("stage"));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
    EXPECT_TRUE(fs::exists(file(2)));  // it did rotate
}

// A crash mid-write leaves a line cut short; a foreign or damaged file can hold anything. Each bad
// line becomes one unreadable record and the lines around it survive.
TEST_F(DiagnosticJournalTest, SnapshotSurvivesCutLinesAndGarbageFiles) {
    auto journal = open(524288, 2);
    // The length is given because the text starts with a null byte, at which a plain literal would
    // end. The 16 bytes make three lines of 6, 5 and 5 bytes.
    std::string garbage("\x00\xff\xfe{\x01\n\x80\x81\x82}\n\"\xc3\x28\"\n", 16);
    writeText(file(2), garbage);
    writeText(file(1), "{\"event\":\"before\"}\n\n{\"event\":\"cut\",\"sess");
    auto records = journal->snapshot();
    ASSERT_TRUE(records.ok());
    // Read one at a time, the same records come with their places and the count of them all.
    std::vector<Fields> visited;
    ASSERT_TRUE(journal
                    ->read([&](const DiagnosticJournal::Entry& entry) {
                        EXPECT_EQ(entry.index, visited.size());
                        // Three garbage lines from file 2, and "before" and the cut line from file
                        // 1. The blank line is not counted, and the total is already known at the
                        // first entry.
                        EXPECT_EQ(entry.total, 5u);
                        auto record = entry.fields();
                        ASSERT_TRUE(record.ok());
                        // The hash an entry offers must be the one computed from its fields, since
                        // it serves to recognize a record again.
                        EXPECT_EQ(entry.hash(), DiagnosticJournal::recordHash(*record));
                        visited.push_back(std::move(*record));
                    })
                    .ok());
    EXPECT_EQ(visited, *records);
    std::vector<std::string> events;
    std::vector<std::string> codes;
    for (const auto& record : *records) {
        events.push_back(record.at("event"));
        codes.push_back(record.count("code") ? record.at("code") : "");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"journal_record_unreadable", "journal_record_unreadable",
                                                "journal_record_unreadable", "before", "journal_record_unreadable"}));
    EXPECT_EQ(codes, (std::vector<std::string>{"3840", "3840", "3840", "", "3840"}));

    // Recording goes on after the cut line of an earlier run, on a line of its own.
    writeText(file(0), "{\"event\":\"cut\",\"sess");
    ASSERT_TRUE(journal->record("after").ok());
    records = journal->snapshot();
    ASSERT_TRUE(records.ok());
    EXPECT_EQ(records->back().at("event"), "after");
}

// Copies everything an entry offers, so that whole reads can be kept and compared after the
// callback has returned. The defaulted comparison covers all four members.
struct ReadEntry {
    std::size_t index;
    std::size_t total;
    std::string hash;
    Fields fields;
    bool operator==(const ReadEntry&) const = default;
};

std::vector<ReadEntry> readAll(DiagnosticJournal& journal) {
    std::vector<ReadEntry> entries;
    auto read = journal.read([&](const DiagnosticJournal::Entry& entry) {
        auto fields = entry.fields();
        EXPECT_TRUE(fields.ok());
        // Fields that cannot be read become an empty set, so the number of entries stays right
        // while the EXPECT above reports the failure.
        entries.push_back({entry.index, entry.total, entry.hash(), fields.ok() ? *fields : Fields{}});
    });
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().localizedDescription());
    return entries;
}

// Changes only the first match and moves no bytes behind it, so both texts must have the same
// length, like "gamma" and "delta".
void replaceBytes(const fs::path& path, const std::string& from, const std::string& to) {
    // In place: the same file, as an editor that writes over it leaves it.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const auto at = text.str().find(from);
    ASSERT_NE(at, std::string::npos) << from;
    // Reading has moved the stream to its end, and a file stream needs a seek between reading and
    // writing.
    file.seekp(static_cast<std::streamoff>(at));
    file << to;
}

// A read remembers what it parsed; whatever happens to the files between two reads, the second gives
// exactly what a journal reading them for the first time gives: records, places, hashes.
TEST_F(DiagnosticJournalTest, ARepeatedReadGivesWhatAFirstReadGives) {
    auto journal = open(1200, 2);
    auto record = [&](const std::string& stage) {
        // Gives every record its own timestamp, so no two lines of this test are equal by
        // accident.
        time->advance(1.5);
        ASSERT_TRUE(journal->record("capture_stats", {{"stage", stage}}).ok());
    };
    // The steps build on each other and cannot be reordered: the cut line of one is finished by
    // the next, where "x" and "y" join to the stage "xy". Together they cover files that grow,
    // shrink, change in place, are replaced by a rename and disappear.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"records written", [&] { record("alpha"); record("beta"); }},
        {"more, and a rotation", [&] { for (int i = 0; i < 8; ++i) record("gamma"); }},
        {"a line edited in place in a rotated file", [&] { replaceBytes(file(1), "gamma", "delta"); }},
        {"a line cut short", [&] { std::ofstream(file(0), std::ios::app) << "{\"event\":\"cut\",\"stage\":\"x"; }},
        {"the cut line finished", [&] { std::ofstream(file(0), std::ios::app) << "y\"}\n"; }},
        {"a garbage line dated by the good one before it", [&] { std::ofstream(file(0), std::ios::app) << "\x01{\n"; }},
        {"after it, records again", [&] { record("epsilon"); }},
        {"the current file written over, shorter", [&] { writeText(file(0), "{\"event\":\"short\"}\n"); }},
        {"a rotated file replaced by another", [&] {
             writeText(dir() / "new", "{\"event\":\"other\"}\n{\"stage\":\"whatever\"}\n");
             fs::rename(dir() / "new", file(2));
         }},
        {"a file of many short lines", [&] { writeText(file(1), std::string(300, '\n') + "a\nb\nc\n{}\n"); }},
        {"a line appended to it", [&] { std::ofstream(file(1), std::ios::app) << "d\n"; }},
        {"a file removed", [&] { fs::remove(file(2)); }},
        {"records after all that", [&] { record("zeta"); record("eta"); }},
    };
    readAll(*journal);  // nothing yet
    for (const auto& [what, step] : steps) {
        step();
        // A new journal remembers nothing, so what it reads is the reference. Opening it creates
        // no files and so does not disturb what is compared.
        auto fresh = open(1200, 2);
        const auto first = readAll(*fresh);
        const auto again = readAll(*journal);
        EXPECT_EQ(again, first) << what;
        for (const auto& entry : again) EXPECT_EQ(entry.hash, DiagnosticJournal::recordHash(entry.fields)) << what;
        // Nothing has changed since the last read, so this one can rest entirely on what was
        // remembered.
        EXPECT_EQ(readAll(*journal), first) << what << ", read once more";
    }
    // Two reads that both came back empty would agree as well; this shows that the last record
    // really arrived.
    EXPECT_EQ(readAll(*journal).back().fields.at("stage"), "eta");
}

// A full disk (here a file-size limit) fails the record without leaving part of its line behind.
TEST_F(DiagnosticJournalTest, AFullDiskFailsTheRecordAndKeepsWholeLines) {
    auto journal = open();
    ASSERT_TRUE(journal->record("first").ok());
    auto before = readText(file(0));
    {
        // Room for 20 more bytes is less than one line needs, so the write can get part of the
        // line into the file before it fails. That part has to be removed again.
        FileSizeLimit limit(before.size() + 20);
        auto failed = journal->record("lost", {{"reason", std::string(100, 'x')}});
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().domain(), Error::posixDomain);
        // EFBIG is the error for a write past a file-size limit; a disk that is really full gives
        // ENOSPC.
        EXPECT_EQ(failed.error().code(), EFBIG);
    }
    EXPECT_EQ(readText(file(0)), before);
    ASSERT_TRUE(journal->record("after").ok());
    auto records = readRecords(file(0));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].at("event"), "after");
}

// A HOME that does not exist is made on demand like any missing folder; one that cannot be made
// is a clear error.
TEST_F(DiagnosticJournalTest, AMissingHomeIsCreatedOrFailsClearly) {
    const char* saved = std::getenv("HOME");
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    auto restore = [&] {
        if (previous) {
            ::setenv("HOME", previous->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    };
    writeText(temporary.path() / "a-file", "x");
    struct Case {
        fs::path home;
        bool creatable;
    };
    // In the first case two folders above the journal's own are missing and can be made. In the
    // second a regular file stands where a folder is needed, which gives ENOTDIR.
    const Case cases[] = {{temporary.path() / "gone" / "home", true}, {temporary.path() / "a-file" / "home", false}};
    for (const auto& c : cases) {
        ::setenv("HOME", c.home.c_str(), 1);
        auto folder = DiagnosticJournal::defaultDirectory();
        // Put back at once, before any assertion can leave the test. From here on only the folder
        // value carries the changed HOME.
        restore();
        // Finding the folder succeeds in both cases, even under a home that cannot be made. The
        // failure appears only when the journal is created.
        ASSERT_TRUE(folder.ok()) << c.home;
        auto journal = DiagnosticJournal::create(*folder, "1.6.1", 524288, 4, *time);
        EXPECT_EQ(journal.ok(), c.creatable) << c.home;
        if (journal.ok()) {
            EXPECT_TRUE((*journal)->record("process_started").ok());
            EXPECT_TRUE(fs::is_regular_file(c.home / "Library/Logs/Lumeno/events.jsonl"));
        } else {
            EXPECT_EQ(journal.error().domain(), Error::posixDomain);
            EXPECT_EQ(journal.error().code(), ENOTDIR);
            EXPECT_FALSE(journal.error().localizedDescription().empty());
        }
    }
}
