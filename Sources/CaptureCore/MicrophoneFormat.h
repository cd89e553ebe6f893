#pragma once

#include <cstdint>
#include <string>

namespace lumeno {

// The two facts about the input that decide whether a microphone is usable.
class MicrophoneFormat {
public:
    MicrophoneFormat(double sampleRate, std::uint32_t channelCount)
        : sampleRate_(sampleRate), channelCount_(channelCount) {}

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }

    // A rate as diagnostics write it: shortest exact decimal with at least one fractional digit
    // (48000 → "48000.0", 44100.5 → "44100.5").
    static std::string decimal(double value);

    bool operator==(const MicrophoneFormat& other) const = default;

private:
    double sampleRate_;
    std::uint32_t channelCount_;
};

}  // namespace lumeno
