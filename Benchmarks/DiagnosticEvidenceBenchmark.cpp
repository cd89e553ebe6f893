/*
 * Times DiagnosticEvidence::sanitized on three inputs: an ordinary capture record, a long value
 * that nearly matches a pattern, and a long value full of matches. Each benchmark builds its
 * Fields once, before the timing loop, and passes the same object to every call, so building the
 * input is not part of the figure. DoNotOptimize keeps the compiler from dropping a call whose
 * result is otherwise unused.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "DiagnosticEvidence.h"

using namespace lumeno;

namespace {

// What the capture session records about a sample, plus keys the sanitizer must drop.
Fields captureSample() {
    return {
        {"capture_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"stage", "capture_sample"},
        {"gate_input_ms", "60000"},
        {"gate_output_ms", "41230"},
        {"gate_discarded_ms", "18770"},
        {"gate_buffer_ms", "240"},
        {"gate_open_count", "14"},
        {"gate_pause_count", "13"},
        {"gate_peak_dbfs", "-11.4"},
        {"gate_idle_peak_dbfs", "-52.9"},
        {"gate_preroll_ms", "300"},
        {"gate_active", "true"},
        {"audio_gap_ms", "0"},
        {"send_delay_ms", "12"},
        {"queue_packets_max", "3"},
        {"input_device", "2"},
        {"sample_rate", "48000.0"},
        {"channels", "1"},
        {"listening", "true"},
        {"reason", "dropped: not on the allow-list"},
        {"url", "https://service.example/api/device/lease"},
        {"user", "jane@example.com"},
    };
}

// Characters the e-mail pattern accepts in a local part, with no "@" anywhere.
std::string hostileValue() {
    const std::string alphabet = "abcXYZ019._%+-";
    std::string value;
    value.reserve(20000);
    // One character goes in per step, so the value ends at exactly 20000: 1428 full turns of the
    // 14-character alphabet and 8 characters more.
    for (std::size_t i = 0; value.size() < 20000; ++i) value += alphabet[i % alphabet.size()];
    return value;
}

void SanitizeCaptureSample(benchmark::State& state) {
    Fields sample = captureSample();
    for (auto _ : state) benchmark::DoNotOptimize(DiagnosticEvidence::sanitized(sample));
}
BENCHMARK(SanitizeCaptureSample)->Unit(benchmark::kMicrosecond);

void SanitizeHostileValue(benchmark::State& state) {
    Fields hostile{{"exception_message", hostileValue()}};
    for (auto _ : state) benchmark::DoNotOptimize(DiagnosticEvidence::sanitized(hostile));
}
BENCHMARK(SanitizeHostileValue)->Unit(benchmark::kMicrosecond);

// The same length, dense with things to redact: every pattern matches many times.
void SanitizeValueFullOfSecrets(benchmark::State& state) {
    // The piece is 64 characters long, so 312 copies fit and the value ends at 19968. Only whole
    // pieces are added, so none is cut short at the end.
    const std::string piece = "Bearer abc lu_access_x https://h/p /home/u/f jane@x.org token=v ";
    std::string value;
    while (value.size() + piece.size() <= 20000) value += piece;
    Fields secrets{{"exception_message", value}};
    for (auto _ : state) benchmark::DoNotOptimize(DiagnosticEvidence::sanitized(secrets));
}
BENCHMARK(SanitizeValueFullOfSecrets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
