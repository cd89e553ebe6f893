/*
 * Describes interleaved sample layouts: their size, a readable text and the fixed wire format.
 */
#include "AudioFormat.h"

#include <charconv>

namespace lumeno {

std::size_t AudioFormat::bytesPerSample() const {
    switch (sampleFormat) {
    case AudioSampleFormat::int16: return 2;
    case AudioSampleFormat::int32:
    case AudioSampleFormat::float32: return 4;
    case AudioSampleFormat::unsupported: break;
    }
    // Unsupported formats give 0, so check before dividing by it.
    return 0;
}

std::string AudioFormat::description() const {
    const char* layout = "unsupported sample format";
    switch (sampleFormat) {
    case AudioSampleFormat::int16: layout = "Int16"; break;
    case AudioSampleFormat::int32: layout = "Int32"; break;
    case AudioSampleFormat::float32: layout = "Float32"; break;
    case AudioSampleFormat::unsupported: break;
    }
    char rate[64];
    // to_chars writes no terminating null, so the text ends at `end`. The wire format reads "1 ch,
    // 24000 Hz, Int16, interleaved".
    auto end = std::to_chars(rate, rate + sizeof rate, sampleRate).ptr;
    return std::to_string(channelCount) + " ch, " + std::string(rate, end) + " Hz, " + layout + ", interleaved";
}

// One second takes 24000 × 2 × 1 = 48000 bytes.
AudioFormat AudioFormat::wire() { return AudioFormat{AudioSampleFormat::int16, 24000, 1}; }

}  // namespace lumeno
