/*
 * Runs the capture path from end to end against real PulseAudio and PipeWire servers started by
 * VirtualMicrophone. A test feeds bytes to a virtual source, an AudioEngine hands them to a tap as
 * buffers, and Capture converts them to wire audio and wakes the waiting test. The fixture's
 * start() binds the default source, installs the tap, starts the engine and then registers the
 * change handler. Further cases remove the source, kill the server or misuse the nodes, and check
 * which error or change notice comes back.
 */
#include <gtest/gtest.h>
#include <pulse/def.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "LUAudioPerform.h"
#include "MicrophoneConverter.h"
#include "MicrophoneInput.h"
#include "PulseAudioSystem.h"
#include "Signals.h"
#include "VirtualMicrophone.h"

using namespace lumeno;
using namespace lumeno::testing;

namespace {

constexpr double patience = 10;  // seconds a real server may take; never reached when things work

// What the tap delivered, converted as the session does: on the audio thread, buffer by buffer.
class Capture {
public:
    // The block keeps a pointer to this object, so a Capture must outlive the engine it is
    // installed on. The tests declare it before the engine, which is then destroyed first.
    AudioTapBlock tap() {
        return [this](const AudioBuffer& buffer) {
            // Done outside the lock: the converter is used nowhere but in the tap, while the lists
            // below are shared with the test thread.
            auto converted = converter_.convert(buffer);
            std::lock_guard lock(mutex_);
            // Format and length are recorded before the conversion result is looked at, so a
            // buffer that fails to convert still counts in both lists.
            formats_.push_back(buffer.format);
            frames_.push_back(buffer.frameLength);
            if (converted) {
                wire_ += *converted;
            } else {
                errors_.push_back(converted.error());
            }
            changed_.notify_all();
        };
    }

    void onChange() {
        std::lock_guard lock(mutex_);
        ++changes_;
        changed_.notify_all();
    }

    // `count` is the total since the capture began, not a number of further bytes. The result is
    // false if the total is not reached in time.
    bool waitForBytes(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(patience), [&] { return wire_.size() >= count; });
    }

    bool waitForChange() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(patience), [&] { return changes_ > 0; });
    }

    // The getters return copies made under the lock, because the audio thread may append at any
    // moment until the engine is stopped.
    std::string wire() {
        std::lock_guard lock(mutex_);
        return wire_;
    }
    std::vector<AudioFormat> formats() {
        std::lock_guard lock(mutex_);
        return formats_;
    }
    std::vector<std::size_t> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t errors() {
        std::lock_guard lock(mutex_);
        return errors_.size();
    }
    int changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    MicrophoneConverter converter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string wire_;
    std::vector<AudioFormat> formats_;
    std::vector<std::size_t> frames_;
    std::vector<Error> errors_;
    int changes_ = 0;
};

// Each test runs on both sound servers.
class PulseAudioMicrophone : public ::testing::TestWithParam<SoundServer> {
protected:
    // Declared before `system`, which takes its server address from it. The order also makes
    // `system` go away while the server still exists.
    VirtualMicrophone rig{GetParam()};
    PulseAudioSystem system{rig.server()};

    // Prepares `engine` the way a microphone start does and starts it with `capture`'s tap.
    void start(AudioEngine& engine, Capture& capture) {
        auto device = engine.inputNode().deviceAccess();
        // Preparing comes first because it binds the device, and the tap is meant for the format
        // of the bound source.
        auto format = MicrophoneInput::prepare(*device, nullptr);
        ASSERT_TRUE(format) << format.error().localizedDescription();
        // LUAudioPerform gives back an error if the call raised a platform fault, so an empty
        // result means that the tap is in place.
        ASSERT_FALSE(LUAudioPerform([&] { engine.inputNode().installTap(0, 4096, capture.tap()); }));
        engine.prepare();
        auto started = engine.start();
        ASSERT_TRUE(started) << started.error().localizedDescription();
        // Registered last. A change that happens between the start and this line is not lost,
        // since registration delivers a pending one.
        engine.setConfigurationChangeHandler([&capture] { capture.onChange(); });
    }
};

}  // namespace

TEST_P(PulseAudioMicrophone, TheDefaultSourceIsItsIndexPlusOne) {
    auto engine = system.makeEngine();
    auto device = engine->inputNode().deviceAccess();
    // On PulseAudio "vmic" is source 0, which must not read as "no microphone"; PipeWire numbers
    // sources by its graph's object ids.
    auto id = device->defaultInputDevice();
    ASSERT_TRUE(id) << id.error().localizedDescription();
    if (GetParam() == SoundServer::pulseAudio) {
        EXPECT_EQ(rig.sourceIndex("vmic"), 0u);
    }
    // The shift by one keeps id 0 free for "no microphone": source index 0 becomes id 1.
    EXPECT_EQ(*id, rig.sourceIndex("vmic") + 1);
    const std::string idText = std::to_string(*id);

    std::vector<Fields> evidence;
    auto format = MicrophoneInput::prepare(*device, [&](const Fields& f) { evidence.push_back(f); });
    ASSERT_TRUE(format);
    // The source's own format equals the wire format here, so the node formats below can be
    // compared with AudioFormat::wire().
    EXPECT_EQ(*format, MicrophoneFormat(24000, 1));
    EXPECT_EQ(evidence, (std::vector<Fields>{{{"input_device", idText}, {"sample_rate", "24000.0"}, {"channels", "1"}}}));
    EXPECT_EQ(engine->inputNode().inputFormat(0), AudioFormat::wire());
    EXPECT_EQ(engine->inputNode().outputFormat(0), AudioFormat::wire());

    rig.add("vmic2", "float32le", 48000, 2);
    rig.setDefault("vmic2");
    // A new engine is made after the default has changed, and it must resolve to the new source
    // and take over its float stereo format.
    auto second = system.makeEngine();
    auto secondDevice = second->inputNode().deviceAccess();
    ASSERT_TRUE(MicrophoneInput::prepare(*secondDevice, nullptr));
    EXPECT_EQ(*secondDevice->defaultInputDevice(), rig.sourceIndex("vmic2") + 1);
    EXPECT_EQ(secondDevice->inputFormat(), MicrophoneFormat(48000, 2));
    EXPECT_EQ(second->inputNode().outputFormat(0), (AudioFormat{AudioSampleFormat::float32, 48000, 2}));
}

TEST_P(PulseAudioMicrophone, CapturedBytesReachTheWireUnchanged) {
    // 24000 mono frames of two bytes each make 48000 bytes.
    std::string pattern(48000, '\0');  // one second of wire audio
    // The fixed seed gives the same bytes on each run, and random content makes a lost, repeated
    // or shifted frame visible in the comparison.
    std::mt19937 random(11);
    for (auto& byte : pattern) byte = static_cast<char>(random());

    Capture capture;
    auto engine = system.makeEngine();
    start(*engine, capture);
    // Some padding pushes the pattern's last frames out of the resampler.
    ASSERT_TRUE(rig.feed("vmic", pattern + std::string(4800, '\0')));
    // PipeWire's clock runs the microphone before anything is written: silence comes first there.
    auto lead = [&] {
        // Gives the pattern's offset in the wire, or npos until all of it has arrived. If the
        // first 64 bytes are found at 960, the wire must hold at least 960 + 48000 = 48960 bytes.
        auto wire = capture.wire();
        auto at = wire.find(pattern.substr(0, 64));
        return at != std::string::npos && wire.size() >= at + pattern.size() ? at : std::string::npos;
    };
    // Asking for one byte more than is there now waits for the next delivery. The attempt limit
    // ends the loop if the pattern never shows up.
    for (int attempt = 0; attempt < 200 && lead() == std::string::npos; ++attempt) {
        capture.waitForBytes(capture.wire().size() + 1);
    }
    engine->stop();
    // Searched again after the stop, because stopping can still hand over a last buffer and the
    // wire no longer grows from here on.
    const auto at = lead();
    ASSERT_NE(at, std::string::npos) << "the pattern did not arrive whole";
    const auto wire = capture.wire();
    if (GetParam() == SoundServer::pulseAudio) {
        EXPECT_EQ(at, 0u);
    }
    // The first non-zero byte of the wire must be where the pattern starts, so whatever precedes
    // it is all zeros.
    EXPECT_EQ(wire.find_first_not_of('\0'), at) << "only silence before it";
    EXPECT_TRUE(wire.substr(at, pattern.size()) == pattern);
    for (const auto& format : capture.formats()) EXPECT_EQ(format, AudioFormat::wire());
    EXPECT_EQ(capture.errors(), 0u);
}

TEST_P(PulseAudioMicrophone, AFloatStereoMicrophoneArrivesAsTheSameTone) {
    rig.add("vmic2", "float32le", 48000, 2);
    rig.setDefault("vmic2");
    AudioFormat format{AudioSampleFormat::float32, 48000, 2};

    Capture capture;
    auto engine = system.makeEngine();
    start(*engine, capture);
    ASSERT_TRUE(rig.feed("vmic2", Signals::sine(format, 523.25, 1.2, {0.5, 0.3})));
    // The tone lasts 1.2 s, or 28800 samples at 24 kHz. Waiting for 24000 of them covers the range
    // measured below without depending on the tail.
    ASSERT_TRUE(capture.waitForBytes(2 * 24000));
    engine->stop();

    // Skips the first 2400 samples (0.1 s), so that the start of the stream does not disturb the
    // fit. The fit finds the phase itself, so a delay does not matter.
    auto fit = Signals::fit(Signals::samples(capture.wire()), 523.25, 2400, 24000);
    // Downmixing averages the two channels: (0.5 + 0.3) / 2 = 0.4.
    EXPECT_NEAR(fit.amplitude, 0.4, 0.005);
    EXPECT_LT(fit.remainder, 0.01);
    for (const auto& f : capture.formats()) EXPECT_EQ(f, format);
    // This source hands over 512 frames at a time; the tap gets them gathered into at least half
    // the size it asked for. Only the rest handed over at the stop may be shorter.
    auto frames = capture.frames();
    // With a single buffer the loop below would check nothing, as it leaves out the last one.
    ASSERT_GT(frames.size(), 1u);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_GE(frames[i], 2048u) << "buffer " << i;
}

TEST_P(PulseAudioMicrophone, NoMicrophoneIsCodeFour) {
    // First only the speaker is left: its monitor becomes the default source, but it is not a microphone.
    rig.remove("vmic");
    // The first round runs with the monitor still present. The removeAll at its end sets up the
    // second round, where the server has no source left.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "only a monitor left" : "no source at all");
        auto engine = system.makeEngine();
        auto device = engine->inputNode().deviceAccess();
        bool evidence = false;
        auto format = MicrophoneInput::prepare(*device, [&](const Fields&) { evidence = true; });
        ASSERT_FALSE(format);
        EXPECT_EQ(format.error().domain(), "LumenoAudio");
        EXPECT_EQ(format.error().code(), 4);
        EXPECT_EQ(format.error().localizedDescription(),
                  "The system has no default microphone. Connect a microphone or select an available input.");
        EXPECT_FALSE(evidence);
        // Starting must fail as well when nothing was bound, rather than record from the monitor.
        EXPECT_FALSE(engine->start());
        rig.removeAll();
    }
}

TEST_P(PulseAudioMicrophone, BindingASourceThatWentAwayFailsWithThePlatformError) {
    auto engine = system.makeEngine();
    auto device = engine->inputNode().deviceAccess();
    auto id = device->defaultInputDevice();
    ASSERT_TRUE(id);
    rig.remove("vmic");
    // The id was valid when it was read, so this covers a source that vanishes between the two
    // steps of preparing.
    auto bound = device->bindInputDevice(*id);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().domain(), MicrophoneDeviceAccess::statusDomain);
    EXPECT_EQ(bound.error().code(), PA_ERR_NOENTITY);
}

TEST_P(PulseAudioMicrophone, ASourceRemovedOrSuspendedWhileRecordingIsOneConfigurationChange) {
    const std::pair<const char*, std::function<void(VirtualMicrophone&)>> cases[] = {
        {"removed", [](VirtualMicrophone& r) { r.remove("vmic"); }},
        {"suspended", [](VirtualMicrophone& r) { r.suspend("vmic"); }},
    };
    for (const auto& [name, act] : cases) {
        SCOPED_TRACE(name);
        // PipeWire's server does not suspend a source that is being recorded.
        if (GetParam() == SoundServer::pipeWire && std::string(name) == "suspended") continue;
        // Each case spoils its source, so it gets a server of its own and leaves the fixture's
        // alone.
        VirtualMicrophone own(GetParam());
        PulseAudioSystem ownSystem(own.server());
        Capture capture;
        auto engine = ownSystem.makeEngine();
        start(*engine, capture);
        ASSERT_TRUE(own.feed("vmic", std::string(9600, '\0')));
        // Makes sure that audio is really flowing before the source is taken away, so the change
        // happens during a recording.
        ASSERT_TRUE(capture.waitForBytes(4800));
        act(own);
        ASSERT_TRUE(capture.waitForChange());
        // The handler is cleared before the stop, so `changes()` counts just what was reported
        // while the engine was recording.
        engine->setConfigurationChangeHandler(nullptr);
        engine->stop();
        // A second stop in a row must be harmless.
        engine->stop();
        EXPECT_EQ(capture.changes(), 1);
    }
}

TEST_P(PulseAudioMicrophone, AChangeBeforeAnyoneListensIsDeliveredOnRegistration) {
    auto engine = system.makeEngine();
    // Started without start(), since that helper would register a handler and the change must come
    // while there is none.
    ASSERT_TRUE(engine->start());
    rig.remove("vmic");
    // Registering later still hears about it, once.
    int changes = 0;
    for (int attempt = 0; attempt < 100 && changes == 0; ++attempt) {
        // Each attempt registers and at once unregisters, so the notice has to be delivered by the
        // registration itself. With 100 attempts 50 ms apart, the server has about 5 s to send it.
        engine->setConfigurationChangeHandler([&] { ++changes; });
        engine->setConfigurationChangeHandler(nullptr);
        if (changes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server's notice is on its way
    }
    // More than one would mean that the pending change was delivered again or counted twice.
    EXPECT_EQ(changes, 1);
    engine->stop();
}

TEST_P(PulseAudioMicrophone, AServerThatDiesIsAConfigurationChangeAndThenAReadError) {
    Capture capture;
    auto engine = system.makeEngine();
    start(*engine, capture);
    rig.kill();
    ASSERT_TRUE(capture.waitForChange());
    engine->stop();
    EXPECT_EQ(capture.changes(), 1);

    // The rebuild that follows finds no server: the read error, promptly.
    auto next = system.makeEngine();
    // A missing server is found when the default is read, so the error has the platform's status
    // domain and not the "LumenoAudio" code 4 of a missing microphone.
    auto device = next->inputNode().deviceAccess();
    auto format = MicrophoneInput::prepare(*device, nullptr);
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error().domain(), MicrophoneDeviceAccess::statusDomain);
    EXPECT_EQ(format.error().localizedDescription(),
              "Could not read the system's default microphone (" + std::to_string(format.error().code()) + ").");
    EXPECT_FALSE(next->start());
}

TEST_P(PulseAudioMicrophone, PlatformFaultsInNodeCallsBecomeCodeOne) {
    Capture capture;
    auto engine = system.makeEngine();
    start(*engine, capture);
    struct Case {
        const char* exceptionName;
        std::function<void()> call;
    };
    // start() has already put a tap on bus 0, so a second one there is refused. Buses 1 and 2 do
    // not exist on the input node.
    const Case cases[] = {
        {"AudioTapAlreadyInstalled", [&] { engine->inputNode().installTap(0, 4096, capture.tap()); }},
        {"AudioBusUnavailable", [&] { engine->inputNode().installTap(1, 4096, capture.tap()); }},
        {"AudioBusUnavailable", [&] { engine->inputNode().inputFormat(2); }},
    };
    for (const auto& c : cases) {
        auto error = LUAudioPerform(c.call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "LumenoAudio");
        EXPECT_EQ(error->code(), 1);
        // The three faults share one code and one message for the user. The kind of fault can be
        // told apart by the exception_name field alone.
        EXPECT_EQ(error->localizedDescription(), "Microphone configuration changed; reconnecting");
        EXPECT_EQ(*error->string("exception_name"), c.exceptionName);
        EXPECT_FALSE(error->string("exception_frames")->empty());
    }
    // The tap is still the first one and still works.
    ASSERT_TRUE(rig.feed("vmic", std::string(9600, '\x01')));
    // The failed installs above must not have replaced or removed the running tap, so audio still
    // has to arrive through it.
    EXPECT_TRUE(capture.waitForBytes(4800));
    EXPECT_FALSE(LUAudioPerform([&] { engine->inputNode().removeTap(0); }));
    engine->stop();
}

// Runs each TEST_P above once per entry of soundServers and uses the server's name as the suffix
// of the test name.
INSTANTIATE_TEST_SUITE_P(OnEachServer, PulseAudioMicrophone, ::testing::ValuesIn(soundServers),
                         [](const auto& server) { return soundServerName(server.param); });

// A plain TEST without the fixture, because no server may be running at this address.
TEST(PulseAudioWithoutServer, ReadingTheDefaultIsTheReadError) {
    PulseAudioSystem system("unix:/nonexistent/lumeno/native");
    auto engine = system.makeEngine();
    auto id = engine->inputNode().deviceAccess()->defaultInputDevice();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().domain(), MicrophoneDeviceAccess::statusDomain);
    // The exact code is left open. It must not be 0, and the message must quote the same number.
    EXPECT_NE(id.error().code(), 0);
    EXPECT_EQ(id.error().localizedDescription(),
              "Could not read the system's default microphone (" + std::to_string(id.error().code()) + ").");
}
