#include "MicrophoneReadiness.h"

#include <algorithm>

namespace lumeno {

namespace {

constexpr std::int64_t bytesPerSecond = 48000;
constexpr std::int64_t silenceBytes = 10 * bytesPerSecond;

}  // namespace

bool MicrophoneReadiness::receive(std::string_view pcm, double now) {
    if (pcm.empty()) return false;
    lastBuffer_ = now;
    if (std::any_of(pcm.begin(), pcm.end(), [](char byte) { return byte != 0; })) {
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
