/*
 * Feeds MicrophoneConverter audio in many layouts and rates and checks the 24 kHz mono 16-bit
 * bytes that come back. Most tests go through convertInPieces, which cuts an input into buffers
 * and joins the outputs, so they also cover what the converter carries from one call to the next.
 * The resampler keeps back some output until more input arrives; tests therefore allow a shortfall
 * or compare only the part both results have. The error tests expect code 2 in the LumenoAudio
 * domain and a converter that still works afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "MicrophoneConverter.h"
#include "Signals.h"

using namespace lumeno;
using namespace lumeno::testing;

namespace {

// Converts `bytes` of `format` in buffers of `frames` frames (the last may be shorter), as the tap does.
std::string convertInPieces(MicrophoneConverter& converter, const AudioFormat& format, const std::string& bytes,
                            const std::vector<std::size_t>& pieceFrames) {
    // The piece sizes repeat in a cycle and the last piece is cut to what is left: {4096, 333, 1}
    // splits 6000 frames into 4096, 333, 1 and 1570. The input must hold whole frames and the
    // sizes must be above zero, because a piece of zero frames would never move offset on.
    std::string out;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < bytes.size(); ++i) {
        std::size_t frames = std::min(pieceFrames[i % pieceFrames.size()], (bytes.size() - offset) / format.bytesPerFrame());
        auto converted = converter.convert(AudioBuffer{format, bytes.data() + offset, frames});
        EXPECT_TRUE(converted) << converted.error().localizedDescription();
        // The expectation above has already failed the test; going on would read a value that
        // isn't there.
        if (!converted) break;
        out += *converted;
        offset += frames * format.bytesPerFrame();
    }
    return out;
}

}  // namespace

TEST(MicrophoneConverter, WireAudioPassesThroughBitForBit) {
    AudioFormat wire = AudioFormat::wire();
    // 48000 samples of two bytes, two seconds at 24 kHz. The fixed seed gives the same noise on
    // each run.
    std::string bytes(2 * 48000, '\0');
    std::mt19937 random(7);
    for (auto& byte : bytes) byte = static_cast<char>(random());
    // The extremes must survive too.
    const std::int16_t extremes[] = {-32768, 32767, 0, -1, 1};
    std::memcpy(bytes.data(), extremes, sizeof extremes);

    MicrophoneConverter converter;
    std::string out = convertInPieces(converter, wire, bytes, {4096, 333, 1});
    // The resampler holds back a couple of frames until more input comes; everything it gave is exact.
    ASSERT_GE(out.size(), bytes.size() - 64);
    EXPECT_EQ(out, bytes.substr(0, out.size()));
}

TEST(MicrophoneConverter, ConvertsEveryLayoutRateAndChannelCountToTheSameTone) {
    struct Case {
        const char* name;
        AudioFormat format;
        std::vector<double> gains;  // per channel
        double expectedAmplitude;
    };
    // The expected amplitude is the average over the channels: gains 0.8 and 0.0 give 0.4, and 0.5
    // and -0.5 give 0.
    const Case cases[] = {
        {"48 kHz stereo float", {AudioSampleFormat::float32, 48000, 2}, {0.5}, 0.5},
        {"44.1 kHz mono 16-bit", {AudioSampleFormat::int16, 44100, 1}, {0.5}, 0.5},
        {"16 kHz mono 16-bit", {AudioSampleFormat::int16, 16000, 1}, {0.5}, 0.5},
        {"96 kHz stereo 32-bit", {AudioSampleFormat::int32, 96000, 2}, {0.5}, 0.5},
        {"8 kHz mono float", {AudioSampleFormat::float32, 8000, 1}, {0.5}, 0.5},
        {"48 kHz six channels float", {AudioSampleFormat::float32, 48000, 6}, {0.5}, 0.5},
        {"channels are averaged, not the first one taken", {AudioSampleFormat::float32, 48000, 2}, {0.8, 0.0}, 0.4},
        {"opposite channels cancel", {AudioSampleFormat::int16, 48000, 2}, {0.5, -0.5}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double tone = 440;
        std::string input = Signals::sine(c.format, tone, 1.0, c.gains);
        MicrophoneConverter converter;
        // Makes each buffer last as long as 4096 frames do at 48 kHz, about 85 ms: 3763 frames at
        // 44.1 kHz, 1365 at 16 kHz.
        auto frames = static_cast<std::size_t>(4096 * c.format.sampleRate / 48000);
        auto wire = Signals::samples(convertInPieces(converter, c.format, input, {frames}));

        // One second in, one second out, less what the resampler still holds (well under 80 ms).
        EXPECT_LE(wire.size(), 24000u);
        // 80 ms at 24 samples a millisecond is 1920, so at least 22080 samples must come out.
        EXPECT_GE(wire.size(), 24000u - 80 * 24);
        // Stays 100 ms clear of both ends of the second: the start, where the resampler is still
        // filling, and the end, where output may be missing. The bound 21600 lies below the 22080
        // samples ensured above.
        auto fit = Signals::fit(wire, tone, 2400, 21600);
        EXPECT_NEAR(fit.amplitude, c.expectedAmplitude, 0.005);
        // Cancelled channels leave no tone to fit, so the remainder is checked only where one is
        // expected.
        if (c.expectedAmplitude > 0) {
            EXPECT_LT(fit.remainder, 0.01);
        }
    }
}

TEST(MicrophoneConverter, FloatsBeyondFullScaleClipInsteadOfWrapping) {
    AudioFormat format{AudioSampleFormat::float32, 24000, 1};
    // In 16 bits 1.7 would be about 55706, which wraps to -9830, so a missing clip would show up
    // as a wrong sign.
    std::vector<float> loud(2400, 1.7f);
    for (std::size_t i = 1200; i < loud.size(); ++i) loud[i] = -1.7f;
    MicrophoneConverter converter;
    auto out = converter.convert(AudioBuffer{format, loud.data(), loud.size()});
    ASSERT_TRUE(out);
    auto wire = Signals::samples(*out);
    ASSERT_GT(wire.size(), 2000u);
    // Both positions lie 100 samples past a jump, the start and the sign change at 1200, where the
    // resampler's output has settled. Input and output share one rate, so the indexes match.
    EXPECT_EQ(wire[100], 32767);
    EXPECT_EQ(wire[1300], -32768);
}

// The common layouts (16-bit and float, one or two channels) are mixed by a faster loop; it must give
// exactly what the general mix gives for the same audio in a layout that takes the general loop.
TEST(MicrophoneConverter, CommonLayoutsMixExactlyAsTheGeneralMix) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    const std::size_t frames = 4096 * 3;
    std::vector<std::int16_t> left(frames);
    std::vector<std::int16_t> right(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        left[f] = static_cast<std::int16_t>(sample(random));
        right[f] = static_cast<std::int16_t>(sample(random));
    }
    // Interleaves `channels` channels of the signal, each made by `value` from (frame, channel).
    auto layout = [&](std::uint32_t channels, auto value) {
        // The call inside sizeof is never run; it only supplies the sample type, so one helper
        // lays out 16-bit, 32-bit and float audio.
        std::string bytes(frames * channels * sizeof(value(0, 0)), '\0');
        char* out = bytes.data();
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                const auto v = value(f, c);
                std::memcpy(out, &v, sizeof v);
                out += sizeof v;
            }
        }
        return bytes;
    };
    // 32-bit samples are the 16-bit ones shifted up: the same values after scaling, by the general loop.
    const auto int16Mono = layout(1, [&](std::size_t f, std::uint32_t) { return left[f]; });
    // Even the lowest sample fits: -32768 * 65536 is -2147483648, the smallest 32-bit value.
    const auto int32Mono = layout(1, [&](std::size_t f, std::uint32_t) { return std::int32_t{left[f]} * 65536; });
    const auto int16Stereo = layout(2, [&](std::size_t f, std::uint32_t c) { return c ? right[f] : left[f]; });
    const auto int32Stereo = layout(2, [&](std::size_t f, std::uint32_t c) {
        return std::int32_t{c ? right[f] : left[f]} * 65536;
    });
    // Dividing a 16-bit value by 32768 is exact in a float, so the float layouts carry the same
    // signal with no rounding of their own.
    auto asFloat = [](std::int16_t v) { return static_cast<float>(v) / 32768.0F; };
    const auto floatMono = layout(1, [&](std::size_t f, std::uint32_t) { return asFloat(left[f]); });
    const auto floatStereo = layout(2, [&](std::size_t f, std::uint32_t c) { return asFloat(c ? right[f] : left[f]); });
    // Four channels repeating the pair average to the pair's average, by the general loop.
    const auto floatQuad = layout(4, [&](std::size_t f, std::uint32_t c) { return asFloat(c % 2 ? right[f] : left[f]); });
    // Three equal channels average to the one, by the general loop.
    const auto floatMonoThrice = layout(3, [&](std::size_t f, std::uint32_t) { return asFloat(left[f]); });

    struct Case {
        const char* name;
        AudioFormat fast;
        // Refers to the strings built above, which outlive the cases.
        const std::string& fastBytes;
        AudioFormat general;
        const std::string& generalBytes;
    };
    const Case cases[] = {
        {"16-bit mono", {AudioSampleFormat::int16, 48000, 1}, int16Mono, {AudioSampleFormat::int32, 48000, 1}, int32Mono},
        {"16-bit stereo", {AudioSampleFormat::int16, 48000, 2}, int16Stereo, {AudioSampleFormat::int32, 48000, 2}, int32Stereo},
        {"float stereo", {AudioSampleFormat::float32, 48000, 2}, floatStereo, {AudioSampleFormat::float32, 48000, 4}, floatQuad},
        {"float mono", {AudioSampleFormat::float32, 44100, 1}, floatMono, {AudioSampleFormat::float32, 44100, 3}, floatMonoThrice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicrophoneConverter fast;
        MicrophoneConverter general;
        // Buffers of whole blocks, of blocks and a rest, and of a rest alone.
        const std::vector<std::size_t> pieces = {4096, 2601, 63};
        // Both converters get the same cuts, so their resamplers see the same buffer edges and any
        // difference must come from the mixing. The 12288 frames arrive as 4096, 2601, 63, 4096
        // and 1432.
        const auto fastOut = convertInPieces(fast, c.fast, c.fastBytes, pieces);
        const auto generalOut = convertInPieces(general, c.general, c.generalBytes, pieces);
        // Keeps two empty or very short outputs from passing as equal. At 48 kHz about 12288 bytes
        // are due, and the bar is 8192.
        ASSERT_GT(fastOut.size(), 2 * frames / 3);
        EXPECT_EQ(fastOut, generalOut);
    }
}

TEST(MicrophoneConverter, OutputIsContinuousAcrossBuffers) {
    AudioFormat format{AudioSampleFormat::float32, 48000, 2};
    std::string input = Signals::sine(format, 997, 2.0, {0.6, 0.3});
    MicrophoneConverter whole;
    MicrophoneConverter pieces;
    auto one = Signals::samples(convertInPieces(whole, format, input, {96000}));
    // Odd sizes such as 17 and 3 end a buffer between two output samples, since 48 kHz to 24 kHz
    // takes two input frames for each. State lost at such an edge would show up as a jump.
    auto many = Signals::samples(convertInPieces(pieces, format, input, {4096, 17, 1000, 3, 8191}));
    std::size_t common = std::min(one.size(), many.size());
    ASSERT_GT(common, 47000u);
    // One step of difference is allowed for rounding. Only the common length is compared, because
    // the two may hold back different amounts at the end.
    for (std::size_t i = 0; i < common; ++i) ASSERT_NEAR(one[i], many[i], 1) << "at frame " << i;
}

TEST(MicrophoneConverter, A4096FrameBufferAt48kHzGivesAbout2048Frames) {
    // Both values equal the resampled length plus 64, rounded down: 4096 / 2 + 64 = 2112, and 4096
    // * 24000 / 44100 + 64 = 2293.1.
    EXPECT_EQ(MicrophoneConverter::outputCapacity(4096, 48000), 2112u);
    EXPECT_EQ(MicrophoneConverter::outputCapacity(4096, 44100), 2293u);

    AudioFormat format{AudioSampleFormat::float32, 48000, 2};
    std::string input = Signals::sine(format, 440, 4096.0 * 12 / 48000, {0.5});
    MicrophoneConverter converter;
    std::size_t total = 0;
    for (int i = 0; i < 12; ++i) {
        // A stereo float frame is 8 bytes, so buffer i starts at byte i * 32768 of the input.
        auto out = converter.convert(AudioBuffer{format, input.data() + i * 4096 * 8, 4096});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size() % 2, 0u);
        EXPECT_LE(out->size() / 2, 2112u);
        // The first buffer is exempt, as part of its output may stay in the resampler while it
        // fills.
        if (i > 0) {
            EXPECT_NEAR(static_cast<double>(out->size() / 2), 2048, 400) << "buffer " << i;
        }
        total += out->size() / 2;
    }
    // Over all twelve buffers the loss may be at most 80 ms in total, 1920 samples, so the
    // resampler's holdback can't grow with each call.
    EXPECT_NEAR(static_cast<double>(total), 12 * 2048, 80 * 24);
}

TEST(MicrophoneConverter, ANewFormatStartsAFreshResampler) {
    AudioFormat at48{AudioSampleFormat::float32, 48000, 2};
    AudioFormat at44{AudioSampleFormat::int16, 44100, 1};
    std::string first = Signals::sine(at48, 440, 0.5, {0.5});
    std::string second = Signals::sine(at44, 660, 0.5, {0.4});

    MicrophoneConverter converter;
    // The output is dropped; the call is there to leave 48 kHz history in the resampler.
    convertInPieces(converter, at48, first, {4096});
    ASSERT_EQ(converter.inputFormat(), at48);
    std::string afterChange = convertInPieces(converter, at44, second, {4096});
    EXPECT_EQ(converter.inputFormat(), at44);

    // Nothing of the 48 kHz stream leaks into the new one: it is what a new converter makes.
    MicrophoneConverter fresh;
    EXPECT_EQ(afterChange, convertInPieces(fresh, at44, second, {4096}));
}

TEST(MicrophoneConverter, AnEmptyBufferGivesNoBytes) {
    MicrophoneConverter converter;
    // A null pointer goes with zero frames here. The format is usable, so the result is a success
    // with no bytes, not an error.
    auto out = converter.convert(AudioBuffer{AudioFormat{AudioSampleFormat::float32, 48000, 2}, nullptr, 0});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
}

TEST(MicrophoneConverter, UnusableFormatsAreCodeTwo) {
    const float samples[64] = {};
    struct Case {
        const char* name;
        AudioFormat format;
        bool withMessage;  // the plain "unavailable" error, or one with conversion evidence
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"0 Hz", {AudioSampleFormat::float32, 0, 2}, true},
        {"negative rate", {AudioSampleFormat::float32, -48000, 2}, true},
        {"NaN rate", {AudioSampleFormat::float32, nan, 2}, true},
        {"no channels", {AudioSampleFormat::float32, 48000, 0}, true},
        {"unsupported samples", {AudioSampleFormat::unsupported, 48000, 2}, false},
        {"infinite rate", {AudioSampleFormat::float32, infinity, 1}, false},
        {"absurdly low rate", {AudioSampleFormat::float32, 1e-300, 1}, false},
        {"absurdly high rate", {AudioSampleFormat::int16, 1e12, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicrophoneConverter converter;
        auto out = converter.convert(AudioBuffer{c.format, samples, 8});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().domain(), "LumenoAudio");
        EXPECT_EQ(out.error().code(), 2);
        // The two errors differ in what they carry. The plain one has a message and no stage; the
        // other has no message of its own but names the stage, the channel count and both formats.
        if (c.withMessage) {
            EXPECT_EQ(out.error().localizedDescription(), "Microphone audio format is unavailable");
            EXPECT_FALSE(out.error().has("stage"));
        } else {
            EXPECT_FALSE(out.error().has(Error::localizedDescriptionKey));
            EXPECT_EQ(*out.error().string("stage"), "Convert microphone buffer to 24 kHz mono PCM16");
            EXPECT_EQ(*out.error().string("channels"), std::to_string(c.format.channelCount));
            EXPECT_EQ(*out.error().string("audio_input_format"), c.format.description());
            EXPECT_EQ(*out.error().string("audio_output_format"), "1 ch, 24000 Hz, Int16, interleaved");
        }
    }
}

TEST(MicrophoneConverter, RecoversWhenAGoodBufferFollowsABadOne) {
    MicrophoneConverter converter;
    // The same 480 values serve as 240 stereo frames and then as 480 mono ones.
    const std::int16_t samples[480] = {};
    auto bad = converter.convert(AudioBuffer{AudioFormat{AudioSampleFormat::unsupported, 48000, 2}, samples, 240});
    ASSERT_FALSE(bad);
    EXPECT_EQ(*bad.error().string("sample_rate"), "48000.0");
    // The failed call must leave nothing behind: the same converter takes the new format and
    // reports it as its input.
    auto good = converter.convert(AudioBuffer{AudioFormat::wire(), samples, 480});
    ASSERT_TRUE(good);
    EXPECT_EQ(converter.inputFormat(), AudioFormat::wire());
}
