/*
 * Tests the diagnostic upload from picking records to remembering what was sent. A record is known
 * by its hash: a batch skips records whose hash is in the uploaded set and adds the hash to those
 * it takes, the acknowledgement must repeat the batch's hashes, and the ledger file keeps hashes
 * for later runs. The last test joins these steps by collecting from a journal, a ledger and crash
 * reports on disk. The attempt that guards one upload at a time is tested apart, with times passed
 * in as plain numbers. Tests that touch files each work in their own temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <iterator>

#include "CrashReports.h"
#include "DiagnosticUpload.h"
#include "DiagnosticUploadAttempt.h"
#include "Json.h"
#include "SimulatedTime.h"
#include "TemporaryDirectory.h"

using namespace lumeno;
using nlohmann::json;

TEST(DiagnosticUploadAttempt, OneAttemptAtATimeAndStaleIdsChangeNothing) {
    DiagnosticUploadAttempt attempt;
    EXPECT_EQ(attempt.state(), "idle");
    EXPECT_FALSE(attempt.id().has_value());
    // A negative deadline stands for no attempt, so it cannot be mistaken for a time.
    EXPECT_LT(attempt.deadline(), 0);

    auto first = attempt.begin(100);
    // ASSERT ends the test here on failure, so the optional is not dereferenced below while empty.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(attempt.state(), "running");
    EXPECT_EQ(attempt.deadline(), 150);
    // A begin during a running attempt is refused and leaves the deadline at 100 + 50 = 150, not
    // 151.
    EXPECT_FALSE(attempt.begin(101).has_value());
    EXPECT_EQ(attempt.deadline(), 150);

    EXPECT_FALSE(attempt.finish(Uuid::random(), true));
    // One unit before the deadline is too early. The second attempt below shows that the deadline
    // itself counts: begun at 200, it expires at 250.
    EXPECT_FALSE(attempt.expire(*first, 149));
    EXPECT_EQ(attempt.state(), "running");
    EXPECT_TRUE(attempt.finish(*first, false));
    EXPECT_EQ(attempt.state(), "failed");
    // The first outcome stands. A success reported later under the same id does not turn failed
    // into completed.
    EXPECT_FALSE(attempt.finish(*first, true));
    EXPECT_EQ(attempt.state(), "failed");

    auto second = attempt.begin(200);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
    // Time 300 is past the second attempt's deadline of 250, so it is the stale id alone that
    // makes this call fail.
    EXPECT_FALSE(attempt.expire(*first, 300));
    EXPECT_TRUE(attempt.expire(*second, 250));
    EXPECT_EQ(attempt.state(), "timed_out");
    // A late completion of the timed-out attempt.
    EXPECT_FALSE(attempt.finish(*second, true));
    EXPECT_EQ(attempt.state(), "timed_out");

    // A new attempt may begin after a timeout as well as after a failure.
    auto third = attempt.begin(300);
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(attempt.finish(*third, true));
    EXPECT_EQ(attempt.state(), "completed");
}

TEST(DiagnosticUpload, EventHashIsTheDigestOfTheSortedCompactRecord) {
    // The fields are listed out of key order, and one value holds quotes and a non-ASCII letter,
    // so the pinned digest also fixes the sorting and the escaping of the text that is hashed.
    Fields record = {{"stage", "caf\u00e9 \"x\""}, {"event", "capture_failed"}, {"code", "7"}};
    // Pinned: a ledger written by one version must still match in the next.
    EXPECT_EQ(DiagnosticUpload::eventHash(record), "6073ab3ddd4229e1b39ff68ee2011bd1a57d7fd3e4d27af399f768bde213057c");
    Fields other = record;
    other["code"] = "8";
    EXPECT_NE(DiagnosticUpload::eventHash(other), DiagnosticUpload::eventHash(record));
}

namespace {

// The running sequence keeps the records' hashes distinct, and tests read it back to see which
// records were taken. The padding sets the size of each record.
std::vector<Fields> records(int count, std::size_t padding = 0) {
    std::vector<Fields> list;
    for (int i = 0; i < count; ++i) {
        list.push_back({{"event", "e"}, {"sequence", std::to_string(i)}, {"stage", std::string(padding, 'x')}});
    }
    return list;
}

// Measures a record as compact JSON. A record taken from a batch already holds its event_hash, so
// that field is counted too.
std::size_t wireLength(const Fields& record) {
    json object(record);
    return Json::compact(object).size();
}

}  // namespace

TEST(DiagnosticUpload, BatchSkipsUploadedRecordsAndStopsAtTheCountLimit) {
    auto candidates = records(250);
    std::unordered_set<std::string> uploaded;
    for (int i = 0; i < 10; ++i) uploaded.insert(DiagnosticUpload::eventHash(candidates[static_cast<std::size_t>(i)]));
    auto batch = DiagnosticUpload::batch(candidates, uploaded);
    ASSERT_TRUE(batch.ok());
    // Of 250 candidates the first 10 are skipped without using up room, so the 100 places go to
    // sequences 10 to 109.
    ASSERT_EQ(batch->records.size(), 100u);
    EXPECT_EQ(batch->records.front().at("sequence"), "10");
    EXPECT_EQ(batch->records.back().at("sequence"), "109");
    const auto& sent = batch->records.front();
    // The hash covers the record as it was before event_hash was added, so that field has to come
    // off before hashing again.
    Fields withoutHash = sent;
    withoutHash.erase("event_hash");
    EXPECT_EQ(sent.at("event_hash"), DiagnosticUpload::eventHash(withoutHash));
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(batch->body(), (json{{"events", json(batch->records)}}));
}

TEST(DiagnosticUpload, BatchStopsBeforeTheRecordThatWouldPassTheByteLimit) {
    // Records of about 10 kB: the byte limit ends the batch long before the count limit.
    auto candidates = records(40, 10000);
    auto batch = DiagnosticUpload::batch(candidates, {});
    ASSERT_TRUE(batch.ok());
    std::size_t total = DiagnosticUpload::envelopeBytes;
    // The added byte per record is the room for a separating comma.
    for (const auto& record : batch->records) total += wireLength(record) + 1;
    // This shows that a limit ended the batch, and it keeps the index below within the candidates.
    ASSERT_LT(batch->records.size(), candidates.size());
    EXPECT_LE(total, DiagnosticUpload::batchByteLimit);
    Fields next = candidates[batch->records.size()];
    // The next record must be measured with its hash, as it would be sent. Without it the sum
    // would come out too small.
    next["event_hash"] = DiagnosticUpload::eventHash(next);
    EXPECT_GT(total + wireLength(next) + 1, DiagnosticUpload::batchByteLimit);

    // The record that did not fit opens the next batch.
    std::unordered_set<std::string> uploaded;
    for (const auto& record : batch->records) uploaded.insert(record.at("event_hash"));
    auto following = DiagnosticUpload::batch(candidates, uploaded);
    ASSERT_TRUE(following.ok());
    ASSERT_FALSE(following->records.empty());
    EXPECT_EQ(following->records.front().at("sequence"), next.at("sequence"));
}

TEST(DiagnosticUpload, AcknowledgementMustListTheSentHashesInOrder) {
    DiagnosticUpload::Batch batch;
    for (const auto& record : records(3)) {
        Fields sent = record;
        sent["event_hash"] = DiagnosticUpload::eventHash(record);
        batch.records.push_back(sent);
    }
    auto hashes = batch.hashes();
    struct Case {
        const char* name;
        json response;
        bool accepted;
    };
    // The JSON library reads a braced pair that starts with a string as an object member, so the
    // outer braces make an object and the inner lists of hashes make arrays.
    const std::vector<Case> cases = {
        {"exact", {{"accepted", hashes}}, true},
        {"reordered", {{"accepted", {hashes[1], hashes[0], hashes[2]}}}, false},
        {"one missing", {{"accepted", {hashes[0], hashes[1]}}}, false},
        {"one extra", {{"accepted", {hashes[0], hashes[1], hashes[2], hashes[2]}}}, false},
        {"not strings", {{"accepted", {1, 2, 3}}}, false},
        {"not an array", {{"accepted", hashes[0]}}, false},
        {"absent", json::object(), false},
    };
    for (const auto& c : cases) {
        auto status = DiagnosticUpload::checkAcknowledgement(c.response, batch);
        EXPECT_EQ(status.ok(), c.accepted) << c.name;
        if (!status) {
            EXPECT_EQ(status.error().domain(), "LumenoDiagnostics") << c.name;
            EXPECT_EQ(status.error().code(), 1) << c.name;
        }
    }
}

TEST(DiagnosticUpload, LedgerKeepsTheNewestTenThousand) {
    lumeno::testing::TemporaryDirectory dir;
    auto ledger = dir.path() / DiagnosticUpload::ledgerFileName;
    EXPECT_TRUE(DiagnosticUpload::readLedger(ledger).empty());

    std::vector<std::string> previous, batch;
    for (int i = 0; i < 9990; ++i) previous.push_back("old" + std::to_string(i));
    for (int i = 0; i < 100; ++i) batch.push_back("new" + std::to_string(i));
    ASSERT_TRUE(DiagnosticUpload::writeLedger(ledger, previous, batch).ok());
    auto written = DiagnosticUpload::readLedger(ledger);
    // 9990 old and 100 new hashes make 10090, so the 90 oldest go. The first kept is old90, the
    // remaining 9900 old ones fill places 0 to 9899, and the new ones follow from 9900.
    ASSERT_EQ(written.size(), 10000u);
    EXPECT_EQ(written.front(), "old90");
    EXPECT_EQ(written[9899], "old9989");
    EXPECT_EQ(written[9900], "new0");
    EXPECT_EQ(written.back(), "new99");
    struct stat st {};
    ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (const char* damaged : {"[\"a\", 1]", "{\"a\": 1}", "[\"a\""}) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the ledger is read.
        std::ofstream(ledger) << damaged;
        EXPECT_TRUE(DiagnosticUpload::readLedger(ledger).empty()) << damaged;
    }
}

// The ledger is written and read without a JSON document of ten thousand values, as the same text:
// its own form read directly, any other array of strings through the JSON reader.
TEST(DiagnosticUpload, TheLedgerIsTheJsonWritersTextAndAnyArrayOfStringsIsRead) {
    lumeno::testing::TemporaryDirectory dir;
    auto ledger = dir.path() / DiagnosticUpload::ledgerFileName;
    auto text = [&ledger] {
        std::ifstream in(ledger, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Quotes, a backslash, control characters, an empty string and non-ASCII bytes are where a
    // hand-written form could differ from the JSON writer's text.
    const std::vector<std::string> items = {
        DiagnosticUpload::eventHash({{"event", "e"}}), "with \"quotes\"", "back\\slash", "caf\xc3\xa9", "\x01", "", "tab\t",
        "del\x7f"};
    ASSERT_TRUE(DiagnosticUpload::writeLedger(ledger, {}, items).ok());
    EXPECT_EQ(text(), Json::compact(nlohmann::json(items)));
    EXPECT_EQ(DiagnosticUpload::readLedger(ledger), items);

    ASSERT_TRUE(DiagnosticUpload::appendToLedger(ledger, {"next"}).ok());
    auto grown = items;
    grown.push_back("next");
    EXPECT_EQ(text(), Json::compact(nlohmann::json(grown)));
    EXPECT_EQ(DiagnosticUpload::readLedger(ledger), grown);

    for (const char* other : {" [ \"a\" ,\n\"b\" ] ", "[\"a\",\"\\u0062\"]"}) {
        std::ofstream(ledger, std::ios::trunc) << other;
        EXPECT_EQ(DiagnosticUpload::readLedger(ledger), (std::vector<std::string>{"a", "b"})) << other;
        // Appending also brings the file to the compact form: the spaces, the line break and the
        // escaped b are gone afterwards.
        ASSERT_TRUE(DiagnosticUpload::appendToLedger(ledger, {"c"}).ok());
        EXPECT_EQ(text(), "[\"a\",\"b\",\"c\"]") << other;
    }
    // A damaged ledger is read as empty, and what was acknowledged is kept all the same.
    for (const char* damaged : {"[\"a\",1]", "[\"a\",\"b\"", "[\"a\"\"b\"]", "[\"a\",]", "[,]", "[\"\x01\"]"}) {
        std::ofstream(ledger, std::ios::trunc) << damaged;
        EXPECT_TRUE(DiagnosticUpload::readLedger(ledger).empty()) << damaged;
        ASSERT_TRUE(DiagnosticUpload::appendToLedger(ledger, {"c"}).ok());
        EXPECT_EQ(text(), "[\"c\"]") << damaged;
    }
}

TEST(DiagnosticUpload, CollectionWithoutAJournalFails) {
    lumeno::testing::TemporaryDirectory dir;
    auto collected = DiagnosticUpload::collect(nullptr, dir.path(), dir.path() / "reports", 0, "1.6.1");
    ASSERT_FALSE(collected.ok());
    EXPECT_EQ(collected.error().domain(), "LumenoDiagnostics");
    // Code 2 tells a missing journal from a refused acknowledgement, which has code 1 in the same
    // domain.
    EXPECT_EQ(collected.error().code(), 2);
}

// Crash evidence first, then only the journal's last records, which are looked at as they are read
// instead of all at once: the same batch as cutting the whole journal held in memory.
TEST(DiagnosticUpload, CollectionTakesCrashEvidenceAndThenTheJournalsLastRecords) {
    lumeno::testing::TemporaryDirectory dir;
    const auto logs = dir.path() / "logs";
    const auto reports = dir.path() / "reports";
    auto time = lumeno::testing::SimulatedTime::create(1000.0, 1'800'000'000.0);
    auto journal = DiagnosticJournal::create(logs, "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                             DiagnosticJournal::defaultCopies, *time);
    ASSERT_TRUE(journal.ok());

    // More lines than a collection looks at, over two files, as an earlier run left them.
    const std::size_t lines = DiagnosticUpload::journalRecordLimit + 300;
    std::string older;
    std::string current;
    for (std::size_t i = 0; i < lines; ++i) {
        (i < 1000 ? older : current) += "{\"event\":\"e\",\"sequence\":\"" + std::to_string(i) + "\"}\n";
    }
    std::ofstream(logs / "events.1.jsonl") << older;
    std::ofstream(logs / "events.jsonl") << current;
    auto all = (*journal)->snapshot();
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), lines);

    // Fifty of those it looks at went up before, all but the first of them.
    std::vector<std::string> uploaded;
    // Index 300 is left out on purpose. As the oldest record looked at, it must be sent, while 301
    // to 350 must be skipped. A window starting one too early or too late would change the second
    // record sent.
    for (std::size_t i = 301; i < 351; ++i) uploaded.push_back(DiagnosticUpload::eventHash((*all)[i]));
    // A ledger may hold a hash twice, or something that is no hash at all.
    uploaded.push_back(uploaded.front());
    uploaded.push_back("not a hash");
    ASSERT_TRUE(DiagnosticUpload::writeLedger(logs / DiagnosticUpload::ledgerFileName, {}, uploaded).ok());
    std::filesystem::create_directories(reports);
    std::ofstream(reports / ("LumenoMac-2099" + std::string(CrashReports::extension)))
        << "{\"incident_id\":\"A1\"}\n{\"procName\":\"LumenoMac\"}";
    // This is the system clock, not the journal's simulated one. The same value goes to both calls
    // below, so they judge the reports at the same moment.
    const double now = static_cast<double>(std::time(nullptr));

    auto collected = DiagnosticUpload::collect(journal->get(), logs, reports, now, "1.6.1");
    ASSERT_TRUE(collected.ok()) << collected.error().localizedDescription();
    const auto& sent = collected->batch.records;
    ASSERT_EQ(sent.size(), DiagnosticUpload::batchRecordLimit);
    EXPECT_EQ(sent.front().count("sequence"), 0u);  // the crash report's record
    EXPECT_EQ(sent[1].at("sequence"), "300");
    EXPECT_EQ(sent[2].at("sequence"), "351");
    // The crash record and sequence 300 take two of the 100 places, and the other 98 are sequences
    // 351 to 448.
    EXPECT_EQ(sent.back().at("sequence"), "448");

    auto crashes = CrashReports::evidence(reports, now, "1.6.1");
    ASSERT_TRUE(crashes.ok());
    ASSERT_EQ(crashes->size(), 1u);
    // The expected batch is built the plain way, with crash evidence before the journal's records
    // from index 300. The set made from the uploaded list drops the repeated hash.
    std::vector<Fields> candidates = *crashes;
    candidates.insert(candidates.end(), all->begin() + 300, all->end());
    auto whole = DiagnosticUpload::batch(candidates, {uploaded.begin(), uploaded.end()});
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(sent, whole->records);
}
