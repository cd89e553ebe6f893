// Cost of the speech gate per second of wire audio, on 85 ms chunks (4080 bytes) as the microphone delivers them.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "SpeechGate.h"

namespace {

constexpr std::size_t chunkBytes = 4080;  // 85 ms of 24 kHz mono s16le
constexpr double chunkSeconds = static_cast<double>(chunkBytes) / lumeno::SpeechGate::bytesPerSecond;

// A 440 Hz tone with the given peak amplitude.
std::string chunk(double amplitude) {
    std::string out;
    out.reserve(chunkBytes);
    for (std::size_t i = 0; i < chunkBytes / 2; ++i) {
        const auto sample = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 24000));
        const auto word = static_cast<std::uint16_t>(sample);
        out.push_back(static_cast<char>(word & 0xFF));
        out.push_back(static_cast<char>(word >> 8));
    }
    return out;
}

void run(benchmark::State& state, double amplitude, bool expectOpen) {
    const std::string audio = chunk(amplitude);
    lumeno::SpeechGate gate;
    double capturedAt = 1'800'000'000.0;
    std::int64_t chunks = 0;
    for (auto _ : state) {
        // The session hands each chunk over by value, so the copy belongs to the measured cost.
        auto events = gate.consume(audio, capturedAt);
        benchmark::DoNotOptimize(events);
        capturedAt += chunkSeconds;
        ++chunks;
    }
    if (gate.active() != expectOpen) state.SkipWithError("the gate is not in the intended state");
    state.SetBytesProcessed(chunks * static_cast<std::int64_t>(chunkBytes));
    state.SetItemsProcessed(chunks);
    // CPU time per second of audio in microseconds: the inverted rate of millionths of audio seconds.
    state.counters["us_per_audio_second"] = benchmark::Counter(
        static_cast<double>(chunks) * chunkSeconds * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SpeechGateClosed(benchmark::State& state) { run(state, 60, false); }  // about -58 dBFS
void SpeechGateOpen(benchmark::State& state) { run(state, 12000, true); }  // about -12 dBFS

}  // namespace

BENCHMARK(SpeechGateClosed);
BENCHMARK(SpeechGateOpen);

BENCHMARK_MAIN();
