#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Clock.h"
#include "RecoveryAudio.h"

namespace {

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumeno-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The session's store (minute-long segments) in `folder`; none, and the benchmark skipped, if it fails.
std::unique_ptr<lumeno::RecoveryAudio> createStore(benchmark::State& state, const ScratchFolder& folder) {
    auto store = lumeno::RecoveryAudio::create(folder.path() / "Recovery Audio", lumeno::RecoveryAudio::defaultMaxFiles,
                                               lumeno::RecoveryAudio::defaultSegmentBytes,
                                               lumeno::SystemClock::shared());
    if (!store.ok()) {
        state.SkipWithError(store.error().localizedDescription().c_str());
        return nullptr;
    }
    return std::move(*store);
}

// A WAV file written the way the store writes one, without the store: per append, the samples at
// the end, then the 44-byte header at the start.
class BareWav {
public:
    explicit BareWav(std::filesystem::path path) : path_(std::move(path)) {}
    ~BareWav() {
        if (fd_ >= 0) ::close(fd_);
    }
    BareWav(const BareWav&) = delete;
    BareWav& operator=(const BareWav&) = delete;

    // Starts the file afresh; false when it cannot be created.
    bool restart() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
        end_ = static_cast<off_t>(header_.size());
        return fd_ >= 0;
    }
    bool append(const std::string& chunk) {
        const bool done = ::pwrite(fd_, chunk.data(), chunk.size(), end_) == static_cast<ssize_t>(chunk.size()) &&
                          ::pwrite(fd_, header_.data(), header_.size(), 0) == static_cast<ssize_t>(header_.size());
        end_ += static_cast<off_t>(chunk.size());
        return done;
    }
    off_t end() const { return end_; }

private:
    std::filesystem::path path_;
    std::string header_ = std::string(lumeno::RecoveryAudio::headerBytes, '\0');
    int fd_ = -1;
    off_t end_ = 0;
};

// One converted microphone buffer per append, as the capture session does, with minute-long
// segments: each append writes the chunk and rewrites the header; a full segment is flushed.
void appendMicrophoneBuffers(benchmark::State& state) {
    ScratchFolder folder;
    auto store = createStore(state, folder);
    if (!store) return;
    std::string chunk(static_cast<std::size_t>(state.range(0)), '\x11');
    for (auto _ : state) {
        auto status = store->append(chunk);
        if (!status.ok()) {
            state.SkipWithError(status.error().localizedDescription().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    // Audio seconds stored per second of wall time.
    state.counters["audio_x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)) / 48000.0,
        benchmark::Counter::kIsRate);
}

// The steady state alone: 85 ms chunks (4080 bytes) as the 24 kHz session appends them, with the
// append that fills a segment (and so flushes and opens the next) left out of the timing. CPU per
// second of audio is the CPU time per append times 48000 / 4080.
void appendWithoutSegmentFlush(benchmark::State& state) {
    ScratchFolder folder;
    auto store = createStore(state, folder);
    if (!store) return;
    const auto size = static_cast<std::int64_t>(state.range(0));
    std::string chunk(static_cast<std::size_t>(size), '\x11');
    for (auto _ : state) {
        bool endsSegment = !store->hasOpenSegment() || store->bytes() + size >= store->segmentBytes();
        if (endsSegment) state.PauseTiming();
        auto status = store->append(chunk);
        if (endsSegment) state.ResumeTiming();
        if (!status.ok()) {
            state.SkipWithError(status.error().localizedDescription().c_str());
            break;
        }
    }
    state.counters["appends_per_audio_s"] = 48000.0 / static_cast<double>(size);
}

// Calls `append` at the pace the session appends, one chunk of `size` bytes of 24 kHz audio at a
// time (every 85 ms for 4080 bytes), and reports its CPU time on this thread's clock. Spaced out,
// every append finds cold caches and a new timestamp tick, so the kernel also updates the file's
// modification time (and journals the inode) each time. Runs in real time: 235 appends, 20 s.
void timeAtCapturePace(benchmark::State& state, std::size_t size, const std::function<bool()>& append) {
    auto threadSeconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    const auto pace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(size) / 48000.0));
    double used = 0;
    long appends = 0;
    for (auto _ : state) {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 235; ++i) {
            next += pace;
            std::this_thread::sleep_until(next);
            const double before = threadSeconds();
            const bool done = append();
            used += threadSeconds() - before;
            ++appends;
            if (!done) return state.SkipWithError("the append failed");
        }
    }
    state.counters["cpu_us_per_append"] = used * 1e6 / static_cast<double>(appends);
    state.counters["cpu_us_per_audio_s"] = used * 1e6 / (static_cast<double>(appends) * static_cast<double>(size) / 48000.0);
}

void appendAtCapturePace(benchmark::State& state) {
    ScratchFolder folder;
    auto store = createStore(state, folder);
    if (!store) return;
    const std::string chunk(static_cast<std::size_t>(state.range(0)), '\x11');
    timeAtCapturePace(state, chunk.size(), [&] { return store->append(chunk).ok(); });
}

// The two writes alone at the same pace.
void twoWritesAtCapturePace(benchmark::State& state) {
    ScratchFolder folder;
    const std::string chunk(static_cast<std::size_t>(state.range(0)), '\x11');
    BareWav file(folder.path() / "bare.wav");
    if (!file.restart()) return state.SkipWithError("cannot create the scratch file");
    timeAtCapturePace(state, chunk.size(), [&] { return file.append(chunk); });
}

// What the file system alone costs for the same appends: the two positioned writes every append
// needs (the samples at the end, then the header), on a file of the same size, with nothing else.
// The distance between this and appendWithoutSegmentFlush is the store's own cost.
void twoWritesPerAppendAlone(benchmark::State& state) {
    ScratchFolder folder;
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string chunk(size, '\x11');
    BareWav file(folder.path() / "bare.wav");
    if (!file.restart()) return state.SkipWithError("cannot create the scratch file");
    for (auto _ : state) {
        if (file.end() + static_cast<off_t>(size) > lumeno::RecoveryAudio::defaultSegmentBytes) {
            state.PauseTiming();
            const bool restarted = file.restart();
            state.ResumeTiming();
            if (!restarted) {
                state.SkipWithError("cannot create the scratch file");
                break;
            }
        }
        if (!file.append(chunk)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.counters["appends_per_audio_s"] = 48000.0 / static_cast<double>(size);
}

}  // namespace

// 960 bytes: 20 ms of wire audio; 4096: a 4096-frame buffer at 48 kHz after conversion; 9600: 200 ms.
BENCHMARK(appendMicrophoneBuffers)->Arg(960)->Arg(4096)->Arg(9600)->UseRealTime();
BENCHMARK(appendWithoutSegmentFlush)->Arg(4080);
BENCHMARK(twoWritesPerAppendAlone)->Arg(4080);
BENCHMARK(appendAtCapturePace)->Arg(4080)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(twoWritesAtCapturePace)->Arg(4080)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
