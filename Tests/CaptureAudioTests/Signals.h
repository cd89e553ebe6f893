#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "AudioBuffer.h"

// Test signals and their measurement.
namespace lumeno::testing::Signals {

// Interleaved samples of `format`, `seconds` long; channel c carries sin(2π f t) × gains[c].
inline std::string sine(const AudioFormat& format, double frequency, double seconds, const std::vector<double>& gains) {
    const auto frames = static_cast<std::size_t>(format.sampleRate * seconds);
    std::string bytes(frames * format.bytesPerFrame(), '\0');
    char* out = bytes.data();
    for (std::size_t f = 0; f < frames; ++f) {
        double value = std::sin(2 * std::numbers::pi * frequency * static_cast<double>(f) / format.sampleRate);
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            double v = value * gains[c % gains.size()];
            if (format.sampleFormat == AudioSampleFormat::float32) {
                auto s = static_cast<float>(v);
                std::memcpy(out, &s, 4), out += 4;
            } else if (format.sampleFormat == AudioSampleFormat::int32) {
                auto s = static_cast<std::int32_t>(std::lround(std::clamp(v, -1.0, 1.0 - 1e-9) * 2147483648.0));
                std::memcpy(out, &s, 4), out += 4;
            } else {
                auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 32767.0 / 32768) * 32768));
                std::memcpy(out, &s, 2), out += 2;
            }
        }
    }
    return bytes;
}

inline std::vector<std::int16_t> samples(std::string_view pcm) {
    std::vector<std::int16_t> out(pcm.size() / 2);
    std::memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

// The best-fitting sinusoid of `frequency` in the 24 kHz wire samples [from, to): its amplitude
// (full scale 1.0) and how much of the signal it leaves unexplained (RMS of the rest / RMS of
// the fit). A wrong rate or pitch shows up as a large remainder.
struct Fit {
    double amplitude;
    double remainder;
};

inline Fit fit(const std::vector<std::int16_t>& wire, double frequency, std::size_t from, std::size_t to) {
    double s = 0, c = 0;
    for (std::size_t i = from; i < to; ++i) {
        double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / 24000;
        s += wire[i] / 32768.0 * std::sin(phase);
        c += wire[i] / 32768.0 * std::cos(phase);
    }
    const auto n = static_cast<double>(to - from);
    double a = 2 * s / n, b = 2 * c / n;
    double rest = 0, model = 0;
    for (std::size_t i = from; i < to; ++i) {
        double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / 24000;
        double m = a * std::sin(phase) + b * std::cos(phase);
        rest += std::pow(wire[i] / 32768.0 - m, 2);
        model += m * m;
    }
    return {std::hypot(a, b), model > 0 ? std::sqrt(rest / model) : 1.0};
}

}  // namespace lumeno::testing::Signals
