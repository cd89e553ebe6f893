/*
 * Turns microphone buffers into 24 kHz mono 16-bit bytes in two steps: the channels are averaged
 * into float samples, then a soxr resampler changes the rate and writes integers. convert checks
 * the format and adds evidence to failures, while convertInto does the work. The resampler holds
 * audio back between calls, so buffers must come in stream order. The sample vectors are members
 * so that their storage is reused from buffer to buffer.
 */
#include "MicrophoneConverter.h"

#include <soxr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "DiagnosticEvidence.h"
#include "LUAudioPerform.h"
#include "MicrophoneFormat.h"

namespace lumeno {

static_assert(std::endian::native == std::endian::little, "wire audio is written in native byte order");

namespace {

constexpr double wireRate = 24000;

Error unusableFormat() { return Error::make("LumenoAudio", 2, "Microphone audio format is unavailable"); }

// One or two channels with a power-of-two scale: the general loop's sum and scaling folded into one
// multiplication, bit for bit the same result. It runs for every buffer on the audio thread, so the
// frames go in whole blocks of a fixed size, which the compiler vectorises at the default optimisation
// level; the rest one by one.
template <typename Sample, typename Sum, std::uint32_t channels>
void mixDownExact(const unsigned char* bytes, std::size_t frames, Sum factor, float* out) {
    // factor already includes the division by the channel count. Stereo 16-bit samples 16384 and
    // 8192 sum to 24576, and times 1/65536 that is 0.375, the mean of 0.5 and 0.25.
    auto mix = [factor](const Sample* samples) {
        Sum sum = static_cast<Sum>(samples[0]);
        if constexpr (channels == 2) sum += static_cast<Sum>(samples[1]);
        return static_cast<float>(sum * factor);
    };
    constexpr std::size_t block = 64;
    std::size_t f = 0;
    for (; f + block <= frames; f += block) {
        Sample samples[block * channels];
        std::memcpy(samples, bytes + f * channels * sizeof(Sample), sizeof samples);  // no alignment assumed
        for (std::size_t i = 0; i < block; ++i) out[f + i] = mix(samples + i * channels);
    }
    for (; f < frames; ++f) {
        Sample samples[channels];
        std::memcpy(samples, bytes + f * sizeof samples, sizeof samples);
        out[f] = mix(samples);
    }
}

// Averages the channels of each frame into one float sample in [-1, 1].
template <typename Sample>
void mixDown(const void* data, std::size_t frames, std::uint32_t channels, double scale, float* out) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Two 16-bit samples add up exactly in float; floats are summed in double, as below.
    if constexpr (std::is_same_v<Sample, std::int16_t>) {
        if (channels == 1) return mixDownExact<Sample, float, 1>(bytes, frames, static_cast<float>(scale), out);
        if (channels == 2) return mixDownExact<Sample, float, 2>(bytes, frames, static_cast<float>(scale / 2), out);
    } else if constexpr (std::is_same_v<Sample, float>) {
        if (channels == 1) return mixDownExact<Sample, double, 1>(bytes, frames, scale, out);
        if (channels == 2) return mixDownExact<Sample, double, 2>(bytes, frames, scale / 2, out);
    }
    // Reached by 32-bit integers with any channel count and by the other types from three channels
    // up. Double holds each 32-bit sample exactly, which float could not.
    const std::size_t frameBytes = sizeof(Sample) * channels;
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) {
            Sample sample;
            std::memcpy(&sample, bytes + f * frameBytes + c * sizeof(Sample), sizeof sample);  // no alignment assumed
            sum += static_cast<double>(sample);
        }
        out[f] = static_cast<float>(sum * scale / channels);
    }
}

}  // namespace

void MicrophoneConverter::ResamplerDeleter::operator()(soxr* resampler) const { soxr_delete(resampler); }

MicrophoneConverter::MicrophoneConverter() = default;
MicrophoneConverter::~MicrophoneConverter() = default;

std::size_t MicrophoneConverter::outputCapacity(std::size_t frameLength, double sampleRate) {
    // 480 frames at 48000 Hz give 240 + 64 = 304. The spare 64 leave room for output held back
    // from earlier buffers. The rate must be positive, since it divides.
    return static_cast<std::size_t>(std::floor(static_cast<double>(frameLength) * wireRate / sampleRate)) + 64;
}

Result<std::string> MicrophoneConverter::convert(const AudioBuffer& buffer) {
    const AudioFormat& input = buffer.format;
    // Written as a negation so that a NaN rate is refused too.
    if (!(input.sampleRate > 0) || input.channelCount == 0) return unusableFormat();
    const AudioFormat output = AudioFormat::wire();

    std::string result;
    std::optional<Error> failure;
    // A failure can come back as a value or as a platform exception; both end up in failure, so
    // they get the same evidence below.
    std::optional<Error> exception = LUAudioPerform([&] { failure = convertInto(buffer, result); });
    if (exception) failure = std::move(exception);
    if (failure) {
        return DiagnosticEvidence::audioError(*failure, "Convert microphone buffer to 24 kHz mono PCM16",
                                              {{"sample_rate", MicrophoneFormat::decimal(input.sampleRate)},
                                               {"channels", std::to_string(input.channelCount)},
                                               {"audio_input_format", input.description()},
                                               {"audio_output_format", output.description()}});
    }
    return result;
}

std::optional<Error> MicrophoneConverter::convertInto(const AudioBuffer& buffer, std::string& result) {
    const AudioFormat& input = buffer.format;
    // Any difference in format counts, even in channel count alone, though the resampler only ever
    // sees mono. Both members are cleared first, so that after a failed creation inputFormat() is
    // empty and the next buffer tries again.
    if (!resampler_ || format_ != input) {
        resampler_.reset();
        format_.reset();
        // No microphone runs outside 1 Hz to 10 MHz; such a rate would only ask for absurd buffers.
        if (input.sampleFormat == AudioSampleFormat::unsupported || !(input.sampleRate >= 1 && input.sampleRate <= 1e7)) {
            return Error("LumenoAudio", 2);
        }
        soxr_error_t error = nullptr;
        // Float in and 16-bit out, so soxr does the final rounding to the wire's precision itself.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
        io.flags = SOXR_NO_DITHER;
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, 0);
        quality.phase_response = 0;  // minimum phase: no pre-echo before speech, least delay
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        runtime.log2_min_dft_size = 8;  // small blocks hold back less audio
        runtime.log2_large_dft_size = 10;
        soxr_t made = soxr_create(input.sampleRate, wireRate, 1, &error, &io, &quality, &runtime);
        if (error || !made) {
            soxr_delete(made);
            return Error("LumenoAudio", 2, {{Error::failureReasonKey, std::string(error ? error : "soxr_create")}});
        }
        // The format is recorded only once a resampler exists, so a matching format_ means
        // resampler_ can be used.
        resampler_.reset(made);
        format_ = input;
    }

    const std::size_t frames = buffer.frameLength;
    if (frames == 0 || !buffer.data) return std::nullopt;  // an empty input to soxr would mean "flush"

    mono_.resize(frames);
    // Each scale is one over the type's full range, so the 16-bit value -32768 becomes -1.0; float
    // samples are already in that range.
    switch (input.sampleFormat) {
    case AudioSampleFormat::int16: mixDown<std::int16_t>(buffer.data, frames, input.channelCount, 1.0 / 32768, mono_.data()); break;
    case AudioSampleFormat::int32: mixDown<std::int32_t>(buffer.data, frames, input.channelCount, 1.0 / 2147483648.0, mono_.data()); break;
    case AudioSampleFormat::float32: mixDown<float>(buffer.data, frames, input.channelCount, 1.0, mono_.data()); break;
    case AudioSampleFormat::unsupported: return Error("LumenoAudio", 2);
    }

    std::size_t capacity = outputCapacity(frames, input.sampleRate);
    std::vector<std::int16_t>& out = wire_;
    out.resize(capacity);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    // soxr may take only part of the input or fill the output, so both positions advance by what
    // it reports. Ending when the input is used up leaves the resampler's held audio for the next
    // buffer, rather than flushing it and breaking continuity.
    while (consumed < frames) {
        // The capacity is an estimate; when the output is full it grows, so that soxr has room to
        // go on.
        if (produced == out.size()) out.resize(out.size() + capacity);
        std::size_t used = 0;
        std::size_t made = 0;
        soxr_error_t error = soxr_process(resampler_.get(), mono_.data() + consumed, frames - consumed, &used,
                                          out.data() + produced, out.size() - produced, &made);
        if (error) return Error("LumenoAudio", 3, {{Error::failureReasonKey, std::string(error)}});
        consumed += used;
        produced += made;
        // A call that neither takes nor gives anything would otherwise repeat forever.
        if (used == 0 && made == 0) break;
    }
    // Only the produced samples are copied, not the whole vector: 240 samples make 480 bytes. None
    // produced gives an empty string, which is a success.
    result.assign(reinterpret_cast<const char*>(out.data()), produced * sizeof(std::int16_t));
    return std::nullopt;
}

}  // namespace lumeno
