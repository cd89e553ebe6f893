/*
 * Checks how MicrophoneInput::prepare picks the default microphone, binds it and validates its
 * format, with a scripted device in place of real audio. A test sets the fake's answers first,
 * then runs the helper, which hands back the result together with the evidence fields reported on
 * the way. The cases follow the steps in order: read the default id, bind it, report the format,
 * refuse an unusable one. Failing at one step must leave the later ones undone, which the tests
 * see in the list of bound ids and in the evidence.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "MicrophoneInput.h"

using namespace lumeno;

namespace {

// A new fake describes a working stereo microphone with id 7, so a test changes just the one
// answer it is about.
class FakeDevice : public MicrophoneDeviceAccess {
public:
    Result<std::uint32_t> defaultResult = std::uint32_t{7};
    Status bindResult = Ok{};
    MicrophoneFormat format{48000, 2};
    // Ids are recorded before the bind answer is returned, so a refused bind is listed too. An
    // empty list therefore proves that no bind was tried.
    std::vector<std::uint32_t> bound;

    Result<std::uint32_t> defaultInputDevice() override { return defaultResult; }
    Status bindInputDevice(std::uint32_t id) override {
        bound.push_back(id);
        return bindResult;
    }
    MicrophoneFormat inputFormat() override { return format; }
};

struct Prepared {
    Result<MicrophoneFormat> result;
    std::vector<Fields> evidence;
};

Prepared prepare(FakeDevice& device) {
    std::vector<Fields> evidence;
    // The callback fills the local vector by reference while prepare runs, so the vector may be
    // moved out only after the call has returned.
    auto result = MicrophoneInput::prepare(device, [&](const Fields& fields) { evidence.push_back(fields); });
    return {std::move(result), std::move(evidence)};
}

}  // namespace

TEST(MicrophoneInput, BindsTheDefaultAndReportsItsFormat) {
    FakeDevice device;
    // A fractional rate shows that the rate is not rounded on its way into the result or into the
    // evidence text.
    device.format = MicrophoneFormat(44100.5, 1);
    auto prepared = prepare(device);
    ASSERT_TRUE(prepared.result);
    EXPECT_EQ(*prepared.result, MicrophoneFormat(44100.5, 1));
    EXPECT_EQ(device.bound, std::vector<std::uint32_t>{7});
    ASSERT_EQ(prepared.evidence.size(), 1u);
    EXPECT_EQ(prepared.evidence[0], (Fields{{"input_device", "7"}, {"sample_rate", "44100.5"}, {"channels", "1"}}));
}

TEST(MicrophoneInput, NoDefaultMicrophoneIsCodeFourWithoutBindingOrEvidence) {
    FakeDevice device;
    // The read itself succeeds here: id 0 is a valid answer that means there is no default
    // microphone, and prepare turns it into an error of its own.
    device.defaultResult = std::uint32_t{0};
    auto prepared = prepare(device);
    ASSERT_FALSE(prepared.result);
    EXPECT_EQ(prepared.result.error().domain(), "LumenoAudio");
    EXPECT_EQ(prepared.result.error().code(), 4);
    EXPECT_EQ(prepared.result.error().localizedDescription(),
              "The system has no default microphone. Connect a microphone or select an available input.");
    EXPECT_TRUE(device.bound.empty());
    EXPECT_TRUE(prepared.evidence.empty());
}

TEST(MicrophoneInput, AFailedReadIsPassedOnUnchanged) {
    FakeDevice device;
    Error readError = Error::make(MicrophoneDeviceAccess::statusDomain, 6, "Could not read the system's default microphone (6).");
    device.defaultResult = readError;
    auto prepared = prepare(device);
    ASSERT_FALSE(prepared.result);
    EXPECT_EQ(prepared.result.error(), readError);
    EXPECT_TRUE(device.bound.empty());
}

TEST(MicrophoneInput, AFailedBindKeepsItsErrorAndGainsTheStage) {
    FakeDevice device;
    device.bindResult = Error::make(MicrophoneDeviceAccess::statusDomain, 5, "No such entity");
    auto prepared = prepare(device);
    ASSERT_FALSE(prepared.result);
    const Error& error = prepared.result.error();
    EXPECT_EQ(error.domain(), MicrophoneDeviceAccess::statusDomain);
    EXPECT_EQ(error.code(), 5);
    EXPECT_EQ(error.localizedDescription(), "No such entity");
    // The stage and device id are added as extra fields, while domain, code and description stay
    // those of the bind error.
    EXPECT_EQ(*error.string("stage"), "Select macOS default input device");
    EXPECT_EQ(*error.string("input_device"), "7");
    EXPECT_TRUE(prepared.evidence.empty());
}

TEST(MicrophoneInput, AnUnusableFormatIsReportedAsEvidenceThenRefused) {
    // One case each for a zero rate, zero channels and a negative rate. Binding succeeds in all
    // three, so the refusal comes from the format alone.
    for (auto format : {MicrophoneFormat(0, 2), MicrophoneFormat(48000, 0), MicrophoneFormat(-1, 1)}) {
        FakeDevice device;
        device.format = format;
        auto prepared = prepare(device);
        ASSERT_FALSE(prepared.result);
        EXPECT_EQ(prepared.result.error().code(), 2);
        EXPECT_EQ(prepared.result.error().localizedDescription(),
                  "The system returned an unavailable microphone format after selecting the current input. Open the "
                  "laptop lid if using its built-in microphone.");
        ASSERT_EQ(prepared.evidence.size(), 1u);
        EXPECT_EQ(prepared.evidence[0].at("sample_rate"), MicrophoneFormat::decimal(format.sampleRate()));
    }
    EXPECT_EQ(MicrophoneFormat::decimal(0), "0.0");
    EXPECT_EQ(MicrophoneFormat::decimal(48000), "48000.0");
}
