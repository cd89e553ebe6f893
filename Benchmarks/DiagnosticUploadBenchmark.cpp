// One upload collection over a full journal (5000 records) and 20 crash reports: read the ledger,
// read the journal, parse the reports, hash every candidate and cut the batch; and the collection a
// client makes twice a minute once it has run for days.

#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "CrashReports.h"
#include "DiagnosticUpload.h"
#include "Json.h"

using namespace lumeno;
using nlohmann::json;

namespace {

// Only uptime is constant here; now() follows the system's time in whole seconds.
class FixedClock final : public Clock {
public:
    double uptime() const override { return 1000; }
    double now() const override { return static_cast<double>(::time(nullptr)); }
};

// Prepares on disk what one collection reads: a journal, a ledger and a folder of crash reports,
// all under root. The clock is declared before the journal, so it is still alive when the journal
// is destroyed.
struct Fixture {
    std::filesystem::path root;
    FixedClock clock;
    std::unique_ptr<DiagnosticJournal> journal;

    Fixture() {
        // The process id keeps two runs at the same time apart. Ids are reused, so anything left
        // under this name is removed before the journal is created.
        root = std::filesystem::temp_directory_path() / ("lumeno-upload-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        auto made = DiagnosticJournal::create(root / "logs", "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                              DiagnosticJournal::defaultCopies, clock);
        journal = std::move(*made);
        (void)journal->begin();
        // The two times grow with i, so no two of these records carry the same fields.
        for (int i = 0; i < 5000; ++i) {
            (void)journal->record("capture_stats", {{"capture_id", "6A1F0C2E-1111-4222-8333-444455556666"},
                                                    {"gate_input_ms", std::to_string(i * 1000)},
                                                    {"gate_output_ms", std::to_string(i * 700)},
                                                    {"stage", "rotation"}});
        }
        auto reports = root / "reports";
        std::filesystem::create_directories(reports);
        for (int r = 0; r < 20; ++r) writeReport(reports, r);
        // Half the journal is uploaded already, as in a steady state.
        auto records = journal->snapshot();
        std::vector<std::string> hashes;
        // Takes the first half in snapshot order; with an odd count the division rounds down and
        // the extra record stays unsent. The ledger goes into the logs folder, the one the
        // benchmark hands to collect.
        for (std::size_t i = 0; i < records->size() / 2; ++i) hashes.push_back(DiagnosticUpload::eventHash((*records)[i]));
        (void)DiagnosticUpload::writeLedger(root / "logs" / DiagnosticUpload::ledgerFileName, {}, hashes);
    }
    ~Fixture() { std::filesystem::remove_all(root); }

    // A report of the size the crash handler writes: 64 frames, 150 images.
    static void writeReport(const std::filesystem::path& folder, int index) {
        json images = json::array();
        for (int i = 0; i < 150; ++i) {
            images.push_back({{"name", "libexample" + std::to_string(i) + ".so.6"},
                              {"path", "/usr/lib/x86_64-linux-gnu/libexample" + std::to_string(i) + ".so.6"},
                              {"uuid", "0123456789abcdef0123456789abcdef01234567"},
                              {"base", 140000000000 + i * 4096}});
        }
        json frames = json::array();
        // With 64 frames the remainder never wraps, so frame i points at image i. It keeps the
        // index inside the 150 images if the frame count is raised.
        for (int i = 0; i < 64; ++i) frames.push_back({{"imageIndex", i % 150}, {"imageOffset", 4096 + i * 17}});
        json header = {{"incident_id", "incident-" + std::to_string(index)},
                       {"app_version", "1.6.1"},
                       {"timestamp", "2026-12-15 04:30:00.0000 +0000"}};
        json body = {{"procName", "LumenoMac"},
                     {"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}}},
                     {"termination", {{"namespace", "SIGNAL"}, {"code", 11}}},
                     {"threads", json::array({{{"triggered", true}, {"frames", frames}}})},
                     {"usedImages", images}};
        char name[64];
        // The index becomes the day in the name, so 0 gives 01 and 19 gives 20, and the 20 reports
        // get names of their own. The name takes 37 characters and fits the buffer.
        std::snprintf(name, sizeof name, "LumenoMac-2026-12-%02d-043000-000-1.ips", index + 1);
        std::ofstream(folder / name) << Json::compact(header) << "\n" << Json::compact(body) << "\n";
    }
};

// The fixture is built before the timing loop, and the loop never updates the ledger, so each pass
// faces the same half-uploaded journal and the same reports.
void BM_CollectFullJournalAndTwentyReports(benchmark::State& state) {
    Fixture fixture;
    std::size_t sent = 0;
    for (auto _ : state) {
        auto collected = DiagnosticUpload::collect(fixture.journal.get(), fixture.root / "logs", fixture.root / "reports",
                                                   fixture.clock.now(), "1.6.1");
        if (!collected) state.SkipWithError("collection failed");
        // Overwritten on each pass, so the counter shows the size of the last batch, not a sum.
        sent = collected ? collected->batch.records.size() : 0;
        benchmark::DoNotOptimize(collected);
    }
    state.counters["batch_records"] = static_cast<double>(sent);
}
BENCHMARK(BM_CollectFullJournalAndTwentyReports)->Unit(benchmark::kMillisecond);

// The sync of a client that has run for days: every journal file full, everything in it uploaded,
// no crash reports, and a few records written since the last one; its collection and the ledger's
// update after the service's answer.
void BM_CollectSteadyState(benchmark::State& state) {
    FixedClock clock;
    const auto root = std::filesystem::temp_directory_path() / ("lumeno-upload-steady-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    auto made = DiagnosticJournal::create(root / "logs", "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                          DiagnosticJournal::defaultCopies, clock);
    auto journal = std::move(*made);
    // Lines of the size a running client writes; the files are filled without a flush per line.
    const auto line = [](int i) {
        return Json::compact(json{{"capture_id", "6A1F0C2E-1111-4222-8333-444455556666"},
                                  {"event", "capture_stats"},
                                  {"gate_input_ms", std::to_string(i * 1000)},
                                  {"gate_output_ms", std::to_string(i * 700)},
                                  {"route", "default-input"},
                                  {"sequence", std::to_string(i)},
                                  {"session", "0C8F5A3E-2222-4333-8444-555566667777"},
                                  {"stage", "rotation"},
                                  {"timestamp", "2027-01-04T16:00:00.000Z"},
                                  {"version", "1.6.1"}}) +
               "\n";
    };
    int written = 0;
    // Runs from the highest file number down to 0 while written keeps counting up, so file 0 ends
    // up with the latest sequence numbers.
    for (std::int64_t n = DiagnosticJournal::defaultCopies; n >= 0; --n) {
        std::ofstream out(journal->journalFile(n), std::ios::binary);
        // A line is roughly 300 bytes, so adding one while more than 400 are free cannot take the
        // file past defaultMaxBytes.
        for (std::size_t bytes = 0; bytes + 400 < static_cast<std::size_t>(DiagnosticJournal::defaultMaxBytes);) {
            const auto text = line(written++);
            out << text;
            bytes += text.size();
        }
    }
    // Puts the hash of every record in the snapshot into the ledger. It has to run after the files
    // are filled and before the loop, or the first pass would find the whole journal unsent.
    auto uploadEverything = [&] {
        std::vector<std::string> hashes;
        auto records = journal->snapshot();
        for (const auto& record : *records) hashes.push_back(DiagnosticUpload::eventHash(record));
        (void)DiagnosticUpload::writeLedger(root / "logs" / DiagnosticUpload::ledgerFileName, {}, hashes);
    };
    uploadEverything();
    std::size_t sent = 0;
    for (auto _ : state) {
        // Writing the two new records is set-up, so the timer is stopped for it. The running
        // counter gives each a stage value not used before, so neither repeats an earlier record.
        state.PauseTiming();
        for (int i = 0; i < 2; ++i) (void)journal->record("capture_stats", {{"stage", std::to_string(written++)}});
        state.ResumeTiming();
        // This benchmark never creates the reports folder, so the pass covers journal and ledger
        // work without parsing any report.
        auto collected = DiagnosticUpload::collect(journal.get(), root / "logs", root / "reports", clock.now(), "1.6.1");
        if (!collected) state.SkipWithError("collection failed");
        sent = collected ? collected->batch.records.size() : 0;
        // The service takes the batch, and the ledger is brought up to date as after its answer.
        const auto ledger = root / "logs" / DiagnosticUpload::ledgerFileName;
        // Part of the timed work, and needed to keep the passes alike: without it the unsent
        // records would pile up, with six waiting on the third pass instead of two.
        if (collected && !DiagnosticUpload::appendToLedger(ledger, collected->batch.hashes())) {
            state.SkipWithError("ledger not written");
        }
    }
    // Counts the lines and records this function has produced: those that filled the files plus
    // two for each pass.
    state.counters["journal_records"] = static_cast<double>(written);
    state.counters["batch_records"] = static_cast<double>(sent);
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_CollectSteadyState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
