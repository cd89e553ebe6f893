#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioBuffer.h"
#include "Result.h"

struct soxr;

namespace lumeno {

// Converts microphone buffers of any rate, channel count and sample layout (16-bit, 32-bit, float)
// to wire audio: 24 000 Hz, one channel, signed 16-bit little-endian. The resampler is kept while
// buffers keep their format, so its state carries across buffers and the output is continuous; a
// buffer in another format starts a fresh one. Used from one thread (the audio thread) only.
//
// Resampling is soxr's 16-bit quality (the wire's own precision; the 20-bit one costs a tenth more
// for every buffer) with a minimum-phase filter, small DFT blocks and no dither: up to about 15 ms of
// audio stays inside the resampler at 48 kHz (well under the speech gate's 80 ms onset), and 24 kHz
// 16-bit mono passes through bit for bit.
class MicrophoneConverter {
public:
    MicrophoneConverter();
    ~MicrophoneConverter();
    MicrophoneConverter(const MicrophoneConverter&) = delete;
    MicrophoneConverter& operator=(const MicrophoneConverter&) = delete;

    // The buffer's audio as wire bytes (possibly none while the resampler fills).
    Result<std::string> convert(const AudioBuffer& buffer);

    // The format of the last buffer the current resampler was made for.
    const std::optional<AudioFormat>& inputFormat() const { return format_; }

    // Output frames made room for when converting `frameLength` frames at `sampleRate`.
    static std::size_t outputCapacity(std::size_t frameLength, double sampleRate);

private:
    struct ResamplerDeleter {
        void operator()(soxr* resampler) const;
    };

    std::optional<Error> convertInto(const AudioBuffer& buffer, std::string& result);

    std::optional<AudioFormat> format_;
    std::unique_ptr<soxr, ResamplerDeleter> resampler_;
    std::vector<float> mono_;
    std::vector<std::int16_t> wire_;
};

}  // namespace lumeno
