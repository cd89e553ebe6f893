#include "MicrophoneReadiness.h"

#include <cstddef>

namespace lumeno {

namespace {

constexpr std::int64_t bytesPerSecond = 48000;
constexpr std::int64_t silenceBytes = 10 * bytesPerSecond;

// In whole blocks of a fixed size, which the compiler vectorises: a muted microphone's buffers are
// zeros from end to end, and every one of them is read to the last byte.
bool allZero(std::string_view pcm) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    constexpr std::size_t block = 64;
    std::size_t i = 0;
    for (; i + block <= pcm.size(); i += block) {
        unsigned char any = 0;
        for (std::size_t j = 0; j < block; ++j) any |= bytes[i + j];
        if (any != 0) return false;
    }
    for (; i < pcm.size(); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

bool MicrophoneReadiness::receive(std::string_view pcm, double now) {
    if (pcm.empty()) return false;
    lastBuffer_ = now;
    if (!allZero(pcm)) {
        zeroBytes_ = 0;
    } else {
        zeroBytes_ += static_cast<std::int64_t>(pcm.size());
    }
    const bool first = !confirmed_;
    confirmed_ = true;
    return first;
}

double MicrophoneReadiness::zeroSeconds() const {
    return static_cast<double>(zeroBytes_) / static_cast<double>(bytesPerSecond);
}

bool MicrophoneReadiness::digitalSilence() const { return zeroBytes_ >= silenceBytes; }

bool MicrophoneReadiness::expired(double now) const { return now - lastBuffer_ > (confirmed_ ? 30 : 10); }

}  // namespace lumeno
