#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumeno {

// Sample layouts the microphone path understands; all interleaved and little-endian.
enum class AudioSampleFormat { unsupported, int16, int32, float32 };

// What an audio buffer holds: sample layout, rate and channel count.
struct AudioFormat {
    AudioSampleFormat sampleFormat = AudioSampleFormat::unsupported;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;

    // Bytes of one sample of one channel (0 for an unsupported layout).
    std::size_t bytesPerSample() const;
    std::size_t bytesPerFrame() const { return bytesPerSample() * channelCount; }
    // For diagnostics, e.g. "2 ch, 48000 Hz, Float32, interleaved".
    std::string description() const;

    // The wire audio: 24 000 Hz, one channel, signed 16-bit.
    static AudioFormat wire();

    bool operator==(const AudioFormat& other) const = default;
};

}  // namespace lumeno
