// CPU per second of 48 kHz stereo float microphone input converted to 24 kHz mono 16-bit, in the
// 4096-frame buffers a tap delivers. Goal: under 0.5 ms (2000 × real time). Beside it, ffmpeg's
// resampler on the same conversion: in-process (libswresample, same buffers) and, when the ffmpeg
// program is installed, the command line over a minute of audio, counted per second.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "MicrophoneConverter.h"

// Three benchmarks time the same job on one synthetic signal, and each reports its cost for one
// second of audio so that the figures can be compared. The two in-process ones walk a one-second
// signal buffer by buffer inside the timed loop, with converter and input built beforehand. The
// third writes a longer signal to a scratch file, runs a child process on it and reports the CPU
// time the kernel charged to that child. The registrations run during static initialisation,
// before main picks the benchmarks to run.
extern char** environ;

namespace {

constexpr int inputRate = 48000;
constexpr int bufferFrames = 4096;

// Interleaved stereo made of three tones, all below the 12 kHz limit of the 24 kHz output. Their
// amplitudes add up to at most 0.6, so the signal stays within ±1.
std::vector<float> speechLikeInput(int seconds) {
    std::vector<float> samples(static_cast<std::size_t>(inputRate) * seconds * 2);
    for (std::size_t f = 0; f < samples.size() / 2; ++f) {
        double t = static_cast<double>(f) / inputRate;
        double v = 0.3 * std::sin(2 * std::numbers::pi * 180 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1230 * t) +
                   0.1 * std::sin(2 * std::numbers::pi * 3400 * t);
        samples[2 * f] = static_cast<float>(v);
        // The right channel is quieter than the left, so the two are not identical.
        samples[2 * f + 1] = static_cast<float>(0.8 * v);
    }
    return samples;
}

void MicrophoneConverter_48kStereoFloat_PerSecond(benchmark::State& state) {
    auto input = speechLikeInput(1);
    lumeno::AudioFormat format{lumeno::AudioSampleFormat::float32, inputRate, 2};
    lumeno::MicrophoneConverter converter;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int offset = 0; offset < inputRate; offset += bufferFrames) {
            // 48000 is no multiple of 4096: eleven full buffers cover 45056 frames and the twelfth
            // carries the remaining 2944.
            int frames = std::min(bufferFrames, inputRate - offset);
            // The pointer advances by two floats per frame, while the count passed is in frames.
            auto out = converter.convert(lumeno::AudioBuffer{format, input.data() + 2 * offset, static_cast<std::size_t>(frames)});
            if (!out) state.SkipWithError("conversion failed");
            bytes += out->size();
            benchmark::DoNotOptimize(out->data());
        }
    }
    // An iteration is one second of audio, so iterations per second of measured time is the
    // multiple of real time: 500 µs per iteration gives 2000.
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Averaged over the iterations; 24000 samples of 2 bytes make 48000 nominally.
    state.counters["wire_bytes_per_s"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(MicrophoneConverter_48kStereoFloat_PerSecond)->Unit(benchmark::kMicrosecond);

void Swresample_48kStereoFloat_PerSecond(benchmark::State& state) {
    auto input = speechLikeInput(1);
    SwrContext* swr = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    // What `ffmpeg -f f32le -ar 48000 -ac 2 -i … -ar 24000 -ac 1 -f s16le` sets up: default filter, no dither.
    if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, 24000, &stereo, AV_SAMPLE_FMT_FLT, inputRate, 0, nullptr) < 0 ||
        swr_init(swr) < 0) {
        state.SkipWithError("swresample could not be set up");
        return;
    }
    // Halving the rate turns 4096 frames into about 2048 samples, so this leaves ample room.
    std::vector<std::int16_t> out(bufferFrames);
    for (auto _ : state) {
        for (int offset = 0; offset < inputRate; offset += bufferFrames) {
            int frames = std::min(bufferFrames, inputRate - offset);
            const auto* in = reinterpret_cast<const std::uint8_t*>(input.data() + 2 * offset);
            auto* o = reinterpret_cast<std::uint8_t*>(out.data());
            // Capacity and input length are both counted in samples per channel. Input the filter
            // still holds stays in the context for the next call, across iterations too.
            int made = swr_convert(swr, &o, static_cast<int>(out.size()), &in, frames);
            benchmark::DoNotOptimize(made);
        }
    }
    swr_free(&swr);
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Swresample_48kStereoFloat_PerSecond)->Unit(benchmark::kMicrosecond);

// The ffmpeg program itself over 60 s of input; the figure is its CPU (user + system) per second of audio.
void FfmpegCommand_48kStereoFloat_PerSecond(benchmark::State& state) {
    std::string ffmpeg;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        // The loop doesn't stop at a match, so /usr/local/bin wins when both have the program.
        if (access((std::string(dir) + "/ffmpeg").c_str(), X_OK) == 0) ffmpeg = std::string(dir) + "/ffmpeg";
    }
    if (ffmpeg.empty()) {
        state.SkipWithError("the ffmpeg program is not installed");
        return;
    }
    constexpr int seconds = 60;
    auto input = speechLikeInput(seconds);
    // The process id keeps simultaneous runs out of each other's files.
    auto folder = std::filesystem::temp_directory_path() / ("lumeno-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto in = (folder / "in.f32").string();
    auto out = (folder / "out.s16").string();
    // The temporary stream closes at the end of this statement, so the data is flushed before the
    // child opens the file.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                              static_cast<std::streamsize>(input.size() * sizeof(float)));
    std::vector<std::string> args{ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac",
                                  "2", "-i", in, "-ar", "24000", "-ac", "1", "-f", "s16le", out};
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must stay unchanged until the last
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        // No PATH search happens here, so argv[0] has to be the full path found above.
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("ffmpeg did not start");
            break;
        }
        int status = 0;
        rusage usage{};
        // Reaps this child and returns its own usage, not a total over earlier runs.
        wait4(pid, &status, 0, &usage);
        double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        // 0.3 s of CPU for the 60 s file is reported as 5000 µs.
        state.SetIterationTime(cpu / seconds);
    }
    std::filesystem::remove_all(folder);
}
// Manual time is needed because the work happens in another process, which this process's CPU
// clock doesn't count.
BENCHMARK(FfmpegCommand_48kStereoFloat_PerSecond)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
