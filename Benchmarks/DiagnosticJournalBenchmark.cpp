/*
 * Measures the diagnostic journal in both directions: the latency of writing one record, and the
 * time to read back a full set of files. Both benchmarks create a real journal inside a
 * ScratchFolder and stop with an error when the journal or one of its calls fails. The folder
 * object is declared before the journal, so it is destroyed after it and deletes the files last.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Clock.h"
#include "DiagnosticJournal.h"

using namespace lumeno;

namespace {

class ScratchFolder {
public:
    ScratchFolder() {
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and pattern then holds the real name. On failure path_ stays empty.
        std::string pattern = (std::filesystem::temp_directory_path() / "lumeno-journal-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchFolder() {
        // An empty path_ means no folder was made, so there is nothing to delete. File system
        // errors go into ignored instead of being thrown out of the destructor.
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

// One record as the application writes it: sanitized, appended, synced to disk, closed. The
// median and 99th percentile come from the repetitions' per-record latencies.
void RecordWithSync(benchmark::State& state) {
    ScratchFolder folder;
    auto journal = DiagnosticJournal::create(folder.path() / "Lumeno", "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                             DiagnosticJournal::defaultCopies, SystemClock::shared());
    if (!journal.ok()) return state.SkipWithError("cannot create the journal");
    Fields sample = captureSample();
    std::vector<double> latencies;
    // Reserving up front keeps push_back from reallocating the list in the middle of the run.
    latencies.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!(*journal)->record("capture_sample", sample).ok()) return state.SkipWithError("record failed");
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // Picks by zero-based rank, so the list must be sorted first: with 5000 latencies, 0.50 gives
    // index 2500 and 0.99 gives 4950. The min keeps a fraction of 1 on the last element.
    auto at = [&](double fraction) {
        return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(latencies.size())))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = latencies.back();
}
BENCHMARK(RecordWithSync)->Unit(benchmark::kMicrosecond)->Iterations(5000);

// Reading back a journal at its largest: all five files full. The files are filled with lines the
// journal itself wrote, without a sync per line, so setting up takes no minutes.
void SnapshotFullJournal(benchmark::State& state) {
    ScratchFolder folder;
    auto journal = DiagnosticJournal::create(folder.path() / "Lumeno", "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                             DiagnosticJournal::defaultCopies, SystemClock::shared());
    if (!journal.ok()) return state.SkipWithError("cannot create the journal");
    Fields sample = captureSample();
    for (int i = 0; i < 16; ++i) {
        if (!(*journal)->record("capture_sample", sample).ok()) return state.SkipWithError("record failed");
    }
    std::string lines;
    {
        // The inner scope closes this file before the loop below truncates it.
        std::ifstream in((*journal)->journalFile(0), std::ios::binary);
        lines.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (std::int64_t n = 0; n <= DiagnosticJournal::defaultCopies; ++n) {
        std::string contents;
        // Adds the 16 records as one block while a whole block still fits, so no line is cut and
        // the file stays within defaultMaxBytes. This relies on lines not being empty, since an
        // empty block would never fill the file.
        while (contents.size() + lines.size() <= static_cast<std::size_t>(DiagnosticJournal::defaultMaxBytes)) {
            contents += lines;
        }
        // The temporary stream closes at the end of the statement, so the contents are written out
        // before the first snapshot.
        std::ofstream((*journal)->journalFile(n), std::ios::binary | std::ios::trunc) << contents;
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
