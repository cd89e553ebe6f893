/*
 * Measures the loudness of each PCM chunk and decides whether it is forwarded, held back or makes
 * the gate change state. While closed, consume copies each accepted chunk into the pre-roll ring,
 * and enough loud bytes in a row empty that ring into a single audio event. While open, it
 * forwards chunks directly and counts quiet bytes towards a pause. Each accepted byte ends up
 * forwarded, discarded or still buffered, so inputBytes_ equals outputBytes_ plus discardedBytes_
 * plus preRollSize_ after every call.
 */
#include "SpeechGate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "Decimal.h"

namespace lumeno {

namespace {

constexpr double speechThreshold = -50;  // strictly above is speech
constexpr double quietThreshold = -55;   // at or below is quiet while open
constexpr std::int64_t onsetBytes = SpeechGate::bytesPerSecond * 8 / 100;  // 0.08 s
constexpr std::int64_t quietBytes = SpeechGate::bytesPerSecond * 10;       // 10 s
// Longest gap, in seconds, between two loud chunks that still belong to one speech run.
constexpr double speechRunGap = 1.25;
constexpr std::int64_t bytesPerMillisecond = 48;

std::string decibels(double value) { return Decimal::fixed(value, 1); }

}  // namespace

double SpeechGate::level(std::string_view pcm) {
    const std::size_t samples = pcm.size() / 2;
    if (samples == 0) return -160;
    // Squares of 16-bit samples fit 32 bits unsigned; an integer sum is exact. Whole blocks of a fixed
    // size are what the compiler vectorises at the default optimisation level.
    std::uint64_t sum = 0;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::size_t block = 64;
        for (; i + block <= samples; i += block) {
            std::int16_t words[block];
            std::memcpy(words, pcm.data() + 2 * i, sizeof words);
            std::uint64_t part = 0;
            for (std::size_t j = 0; j < block; ++j) {
                const std::int32_t wide = words[j];
                // The product is at most 2^30, for a sample of -32768, so it fits the signed type;
                // the total needs 64 bits because one block alone can reach 2^36.
                part += static_cast<std::uint32_t>(wide * wide);
            }
            sum += part;
        }
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    for (; i < samples; ++i) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
        const std::int32_t wide = sample;
        sum += static_cast<std::uint32_t>(wide * wide);
    }
    // Scaling by 2^-30 divides by 32768 squared, making full scale 1.0. The 1e-16 floor keeps
    // digital silence from reaching log10(0) and corresponds to -160 dB.
    const double meanSquare = std::ldexp(static_cast<double>(sum), -30) / static_cast<double>(samples);
    return 10 * std::log10(std::max(meanSquare, 1e-16));
}

std::vector<GateEvent> SpeechGate::consume(std::string data, std::optional<double> capturedAt) {
    // An odd byte count would split a sample, so such a chunk is dropped whole and changes no
    // counter or timestamp.
    if (data.empty() || data.size() % 2 != 0) return {};

    const auto count = static_cast<std::int64_t>(data.size());
    const double chunkLevel = level(data);

    if (!capturedAt || !std::isfinite(*capturedAt) || *capturedAt <= 0) {
        speechStartedAt_.reset();
        lastSpeechAt_.reset();
    } else if (chunkLevel > speechThreshold) {
        // Loud chunks at 10.0 and 11.2 share the start 10.0; one at 12.5 comes 1.3 s after the
        // last and starts a new run.
        if (!lastSpeechAt_ || *capturedAt - *lastSpeechAt_ > speechRunGap) speechStartedAt_ = capturedAt;
        lastSpeechAt_ = capturedAt;
    }

    inputBytes_ += count;
    peak_ = std::max(peak_, chunkLevel);

    std::vector<GateEvent> events;
    if (active_) {
        outputBytes_ += count;
        // A level of -52 keeps an open gate open but cannot open a closed one, which prevents
        // rapid toggling around a single level.
        if (chunkLevel > quietThreshold) {
            quietBytes_ = 0;
            events.push_back(GateEvent::audio(std::move(data)));
            return events;
        }
        quietBytes_ += count;
        if (quietBytes_ >= quietBytes) {
            pauses_ += 1;
            active_ = false;
            // The total that opened the gate is still stored here; if it stayed, the first loud
            // chunk after the pause would reopen at once.
            onsetBytes_ = 0;
            quietBytes_ = 0;
            preRollStart_ = 0;
            preRollSize_ = 0;
            // The chunk that completed the quiet period still goes out, before the pause.
            events.reserve(2);
            events.push_back(GateEvent::audio(std::move(data)));
            events.push_back(GateEvent::pause());
            return events;
        }
        events.push_back(GateEvent::audio(std::move(data)));
        return events;
    }

    idlePeak_ = std::max(idlePeak_, chunkLevel);
    // Buffering comes before the level test so that the chunk that opens the gate goes out as the
    // end of the pre-roll.
    appendPreRoll(data);
    if (chunkLevel <= speechThreshold) {
        onsetBytes_ = 0;
        return events;
    }
    onsetBytes_ += count;
    // With 960-byte chunks (20 ms), the fourth loud one in a row reaches 3840 bytes and opens the
    // gate.
    if (onsetBytes_ < onsetBytes) return events;

    // Open; the onset total stays as it is until the next closing.
    active_ = true;
    quietBytes_ = 0;
    opens_ += 1;
    lastPreRollBytes_ = preRollSize_;
    outputBytes_ += preRollSize_;
    events.push_back(GateEvent::audio(takePreRoll()));
    return events;
}

void SpeechGate::appendPreRoll(std::string_view data) {
    const auto capacity = bytesPerSecond;
    if (preRoll_.size() != static_cast<std::size_t>(capacity)) preRoll_.assign(static_cast<std::size_t>(capacity), '\0');
    const auto count = static_cast<std::int64_t>(data.size());
    const auto excess = std::max<std::int64_t>(0, preRollSize_ + count - capacity);
    discardedBytes_ += excess;

    if (count >= capacity) {
        std::memcpy(preRoll_.data(), data.data() + (count - capacity), static_cast<std::size_t>(capacity));
        preRollStart_ = 0;
        preRollSize_ = capacity;
        return;
    }
    const auto end = (preRollStart_ + preRollSize_) % capacity;
    // With 47000 bytes held from index 0 and 2000 arriving, 1000 fill the end of the ring, 1000
    // wrap to index 0, and the start moves to 1000, past the overwritten bytes.
    const auto first = std::min(count, capacity - end);
    std::memcpy(preRoll_.data() + end, data.data(), static_cast<std::size_t>(first));
    std::memcpy(preRoll_.data(), data.data() + first, static_cast<std::size_t>(count - first));
    preRollStart_ = (preRollStart_ + excess) % capacity;
    preRollSize_ += count - excess;
}

std::string SpeechGate::takePreRoll() {
    const auto capacity = bytesPerSecond;
    std::string out;
    out.reserve(static_cast<std::size_t>(preRollSize_));
    const auto first = std::min(preRollSize_, capacity - preRollStart_);
    out.append(preRoll_, static_cast<std::size_t>(preRollStart_), static_cast<std::size_t>(first));
    out.append(preRoll_, 0, static_cast<std::size_t>(preRollSize_ - first));
    preRollStart_ = 0;
    preRollSize_ = 0;
    return out;
}

std::map<std::string, std::string> SpeechGate::diagnostics() {
    // Each total is cut to whole milliseconds separately, so the reported figures may not add up
    // exactly.
    std::map<std::string, std::string> report{
        {"gate_input_ms", std::to_string(inputBytes_ / bytesPerMillisecond)},
        {"gate_output_ms", std::to_string(outputBytes_ / bytesPerMillisecond)},
        {"gate_discarded_ms", std::to_string(discardedBytes_ / bytesPerMillisecond)},
        {"gate_buffer_ms", std::to_string(preRollSize_ / bytesPerMillisecond)},
        {"gate_open_count", std::to_string(opens_)},
        {"gate_pause_count", std::to_string(pauses_)},
        {"gate_peak_dbfs", decibels(peak_)},
        {"gate_idle_peak_dbfs", decibels(idlePeak_)},
        {"gate_preroll_ms", std::to_string(lastPreRollBytes_ / bytesPerMillisecond)},
        {"gate_active", active_ ? "true" : "false"},
    };
    // The peaks cover only the time since the previous report, while the byte and event counters
    // keep running.
    peak_ = -160;
    idlePeak_ = -160;
    return report;
}

}  // namespace lumeno
