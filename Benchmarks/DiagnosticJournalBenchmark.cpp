#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Clock.h"
#include "DiagnosticJournal.h"

using namespace lumeno;

namespace {

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumeno-journal-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

Fields captureSample() {
    return {{"capture_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
            {"gate_input_ms", "60000"},
            {"gate_output_ms", "41230"},
            {"gate_discarded_ms", "18770"},
            {"gate_open_count", "14"},
            {"gate_peak_dbfs", "-11.4"},
            {"audio_gap_ms", "0"},
            {"send_delay_ms", "12"},
            {"queue_packets_max", "3"}};
}

// One record as the application writes it: sanitized, appended, synced to disk, closed.
void RecordWithSync(benchmark::State& state) {
    ScratchFolder folder;
    auto journal = DiagnosticJournal::create(folder.path() / "Lumeno", "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                             DiagnosticJournal::defaultCopies, SystemClock::shared());
    if (!journal.ok()) return state.SkipWithError("cannot create the journal");
    Fields sample = captureSample();
    for (auto _ : state) {
        if (!(*journal)->record("capture_sample", sample).ok()) return state.SkipWithError("record failed");
    }
}
BENCHMARK(RecordWithSync)->Unit(benchmark::kMicrosecond);

// Reading back a journal at its largest: all five files full.
void SnapshotFullJournal(benchmark::State& state) {
    ScratchFolder folder;
    auto journal = DiagnosticJournal::create(folder.path() / "Lumeno", "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                             DiagnosticJournal::defaultCopies, SystemClock::shared());
    if (!journal.ok()) return state.SkipWithError("cannot create the journal");
    Fields sample = captureSample();
    while (!std::filesystem::exists((*journal)->journalFile(DiagnosticJournal::defaultCopies)) ||
           std::filesystem::file_size((*journal)->journalFile(0)) < DiagnosticJournal::defaultMaxBytes - 1024) {
        if (!(*journal)->record("capture_sample", sample).ok()) return state.SkipWithError("record failed");
    }
    std::size_t records = 0;
    for (auto _ : state) {
        auto snapshot = (*journal)->snapshot();
        if (!snapshot.ok()) return state.SkipWithError("snapshot failed");
        records = snapshot->size();
    }
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(SnapshotFullJournal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
