// A live capture session on real parts: the local service over TLS on 127.0.0.1 and a private
// PulseAudio server with a virtual microphone. The test stands in for the controller.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AsioHttpClient.h"
#include "Platform/AsioWebSocketTask.h"
#include "PulseAudioSystem.h"
#include "Session/LiveCapture.h"
#include "Session/LiveCaptureFakes.h"
#include "Support/LocalServiceProcess.h"
#include "TemporaryDirectory.h"
#include "ThreadQueue.h"
#include "VirtualMicrophone.h"

namespace lumeno::testing {
namespace {

constexpr double patience = 20;  // seconds real parts may take; never reached when things work
constexpr const char* connectionID = "e2e-connection";

std::string tone(double seconds, bool speech) {
    const auto samples = static_cast<std::size_t>(seconds * 24000);
    std::string bytes(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        const std::int16_t value = speech ? ((i / 24) % 2 ? 8000 : -8000) : (i % 2 ? 2 : -2);
        const auto word = static_cast<std::uint16_t>(value);
        bytes[2 * i] = static_cast<char>(word & 0xff);
        bytes[2 * i + 1] = static_cast<char>(word >> 8);
    }
    return bytes;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string wavData(const std::filesystem::path& path) {
    const std::string bytes = readFile(path);
    return bytes.size() > 44 ? bytes.substr(44) : std::string();
}

std::string recoveryBytes(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(folder)) return {};
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string pcm;
    for (const auto& file : files) pcm += wavData(file);
    return pcm;
}

// When `stored` is the gate's `chunks` with at most one run of whole chunks cut out (the messages a
// dropped socket took with it), how many were cut out; otherwise nothing.
std::optional<std::size_t> chunksCutOut(const std::vector<std::string>& chunks, const std::string& stored) {
    std::size_t head = 0, headBytes = 0;
    while (head < chunks.size() && headBytes + chunks[head].size() <= stored.size() &&
           stored.compare(headBytes, chunks[head].size(), chunks[head]) == 0) {
        headBytes += chunks[head].size();
        ++head;
    }
    std::size_t tail = 0, tailBytes = 0;
    while (tail < chunks.size() - head) {
        const auto& chunk = chunks[chunks.size() - 1 - tail];
        if (tailBytes + chunk.size() > stored.size() - headBytes) break;
        if (stored.compare(stored.size() - tailBytes - chunk.size(), chunk.size(), chunk) != 0) break;
        tailBytes += chunk.size();
        ++tail;
    }
    if (headBytes + tailBytes != stored.size()) return std::nullopt;
    return chunks.size() - head - tail;
}

// Speech for a 48 kHz stereo microphone (s16le): a 500 Hz square wave at about -12 dBFS.
std::string stereoSpeech(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    std::string bytes(frames * 4, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        const auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>((i / 48) % 2 ? 8000 : -8000));
        for (std::size_t channel = 0; channel < 2; ++channel) {
            bytes[4 * i + 2 * channel] = static_cast<char>(word & 0xff);
            bytes[4 * i + 2 * channel + 1] = static_cast<char>(word >> 8);
        }
    }
    return bytes;
}

// Zero samples taken out: PipeWire's clock runs the rig's microphone between writes, which adds silence.
std::string withoutSilence(const std::string& pcm) {
    std::string out;
    out.reserve(pcm.size());
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        if (pcm[i] != 0 || pcm[i + 1] != 0) out.append(pcm, i, 2);
    }
    return out;
}

// Each test runs on both sound servers.
class LiveCaptureEndToEnd : public ::testing::TestWithParam<SoundServer> {
protected:
    void SetUp() override {
        service_ = LocalServiceProcess::start();
        if (!service_) GTEST_SKIP() << "the local service is not available";
        try {
            microphone_ = std::make_unique<VirtualMicrophone>(GetParam());
        } catch (const std::exception& error) {
            GTEST_SKIP() << "no sound server for the test: " << error.what();
        }
        token_ = service_->connectDevice();
        service_->takeLease(token_, connectionID);

        network_ = ThreadQueue::create("lumeno.network.e2e");
        queue_ = ThreadQueue::create("lumeno.audio");
        main_ = ThreadQueue::create("lumeno.main.e2e");

        LiveCaptureCallbacks callbacks;
        callbacks.onReady = [this] { note("ready"); };
        callbacks.onFailure = [this](const Error& error) { note("failure: " + error.localizedDescription()); };
        callbacks.onComplete = [this] { note("complete"); };
        callbacks.onNetworkStatus = [this](const std::string& text) { note("network: " + text); };
        callbacks.onRotate = [this] { note("rotate"); };
        callbacks.onReconfigure = [this] { note("reconfigure"); };
        callbacks.onInputSilence = [this](bool silent) { note(silent ? "silence: true" : "silence: false"); };

        LiveCaptureEnvironment environment;
        environment.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
        environment.queue = queue_;
        environment.mainQueue = main_;
        // As in the application: the microphone's events and the sockets run on the session's own queue.
        environment.audio = std::make_shared<PulseAudioSystem>(microphone_->server(), queue_);
        environment.sockets = AsioWebSocketTask::factory(queue_, queue_, service_->caFile());
        environment.recoveryHttp =
            std::make_shared<AsioHttpClient>(network_, queue_, AsioHttpClient::Configuration{service_->caFile()});
        environment.baseURL = service_->origin();
        environment.diagnostics = recorder_;
        environment.recoveryDirectory = folder_.path() / "Recovery Audio";
        environment.gateAudio = [this](const std::string& audio) {
            std::lock_guard lock(mutex_);
            released_.push_back(audio);
        };
        auto session = LiveCapture::create(token_, connectionID, std::move(callbacks), std::move(environment));
        ASSERT_TRUE(session.ok());
        session_ = *session;
    }

    void TearDown() override {
        if (session_) session_->cancel();
        // The session's queue and the network thread go before the servers.
        session_.reset();
        queue_.reset();
        main_.reset();
        network_.reset();
    }

    void note(std::string what) {
        std::lock_guard lock(mutex_);
        callbacks_.push_back(std::move(what));
        changed_.notify_all();
    }

    bool waitFor(const std::function<bool()>& condition, double seconds = patience) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    std::size_t count(const std::string& what) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(callbacks_.begin(), callbacks_.end(), what));
    }

    std::vector<std::string> callbackNames() {
        std::lock_guard lock(mutex_);
        return callbacks_;
    }

    std::vector<std::string> releasedChunks() {
        std::lock_guard lock(mutex_);
        return released_;
    }

    std::string released() {
        std::string all;
        for (const auto& chunk : releasedChunks()) all += chunk;
        return all;
    }

    bool hasEvent(const std::string& name, const std::string& stage = {}) {
        for (const auto& event : recorder_->named(name)) {
            if (stage.empty() || (event.fields.count("stage") && event.fields.at("stage") == stage)) return true;
        }
        return false;
    }

    // Plays `audio` into microphone `name`, as a microphone would (the rig has no clock of its own).
    // The tap hands over whole 4096-frame buffers, so the audio is padded with silence to whole
    // buffers: otherwise its end would wait for more audio, as it does on a real microphone.
    void play(std::string audio, const std::string& name = "vmic") {
        constexpr std::size_t bufferBytes = 4096 * 2;  // the rig's microphones: 24 kHz mono PCM16
        audio.resize((audio.size() + bufferBytes - 1) / bufferBytes * bufferBytes, '\0');
        // PipeWire's clock takes the audio at the pace of speech.
        ASSERT_TRUE(microphone_->feed(name, audio, patience + static_cast<double>(audio.size()) / 48000));
        fed_ += audio;
    }

    // Waits until the session has handled everything played so far (the resampler keeps a few samples).
    void waitForHandled() {
        const bool clocked = GetParam() == SoundServer::pipeWire;
        const std::size_t fed = clocked ? withoutSilence(fed_).size() : fed_.size();
        ASSERT_TRUE(waitFor([&] {
            auto held = recoveryBytes(folder_.path() / "Recovery Audio");
            return (clocked ? withoutSilence(held).size() : held.size()) + 64 >= fed;
        })) << "the microphone's audio did not reach the session; " << journal();
    }

    // What the session recorded and reported, for a failure's message.
    std::string journal() {
        std::ostringstream out;
        out << "callbacks " << ::testing::PrintToString(callbackNames()) << "; events:";
        std::lock_guard lock(recorder_->mutex);
        for (const auto& event : recorder_->events) {
            out << " " << event.name << "{";
            for (const auto& [key, value] : event.fields) {
                if (key != "capture_id") out << key << "=" << value << ";";
            }
            out << "}";
        }
        return out.str();
    }

    void startAndWaitForMicrophone() {
        session_->start();
        ASSERT_TRUE(waitFor([&] { return hasEvent("audio_engine_started"); })) << "no ready or no microphone";
    }

    void stopAndWaitForCompletion() {
        session_->stop();
        ASSERT_TRUE(waitFor([&] { return count("complete") == 1; })) << ::testing::PrintToString(callbackNames());
    }

    // What the service stored for this session.
    std::string serviceAudio() {
        auto report = service_->control("captures/" + session_->captureID(), std::nullopt);
        return wavData(report.at("wav").get<std::string>());
    }

    std::unique_ptr<LocalServiceProcess> service_;
    std::unique_ptr<VirtualMicrophone> microphone_;
    std::string token_;
    std::shared_ptr<ThreadQueue> network_;
    std::shared_ptr<ThreadQueue> queue_;
    std::shared_ptr<ThreadQueue> main_;
    std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
    TemporaryDirectory folder_;
    std::shared_ptr<LiveCapture> session_;
    std::string fed_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> callbacks_;
    std::vector<std::string> released_;
};

TEST_P(LiveCaptureEndToEnd, NothingIsLostBetweenMicrophoneGateAndService) {
    startAndWaitForMicrophone();
    play(tone(2, true));
    play(tone(11, false));  // the gate closes after 10 s of quiet
    play(tone(1.5, true));
    play(tone(1, false));
    waitForHandled();
    stopAndWaitForCompletion();

    const std::string gate = released();
    ASSERT_GT(gate.size(), 3u * 48000) << "speech passed the gate";
    const std::string stored = serviceAudio();
    EXPECT_EQ(stored.size(), gate.size());
    EXPECT_TRUE(stored == gate) << "the service stored exactly what the gate released";

    const std::string local = recoveryBytes(folder_.path() / "Recovery Audio");
    if (GetParam() == SoundServer::pulseAudio) {
        EXPECT_LE(fed_.size() - local.size(), 64u);
        EXPECT_TRUE(local == fed_.substr(0, local.size())) << "the local copy holds everything captured";
    } else {
        EXPECT_TRUE(withoutSilence(local) == withoutSilence(fed_)) << "the local copy holds everything captured";
    }
    EXPECT_EQ(count("ready"), 1u);
}

TEST_P(LiveCaptureEndToEnd, BackendDeploymentRenewsWithoutLosingAudio) {
    startAndWaitForMicrophone();
    play(tone(2, true));
    waitForHandled();

    const std::string revision(40, 'd');
    service_->control("deploy", nlohmann::json{{"revision", revision}});
    session_->observeBackend({{"backend_revision", revision}}, SystemClock::shared().uptime());
    play(tone(2, true));
    ASSERT_TRUE(waitFor([&] { return hasEvent("capture_rotation", "completed"); }));
    play(tone(1, true));
    waitForHandled();
    stopAndWaitForCompletion();

    EXPECT_EQ(count("rotate"), 1u);
    const std::string gate = released();
    const std::string stored = serviceAudio();
    EXPECT_EQ(stored.size(), gate.size());
    EXPECT_TRUE(stored == gate);
}

TEST_P(LiveCaptureEndToEnd, SocketDroppedByTheServiceLosesAtMostTheMessageInFlight) {
    startAndWaitForMicrophone();
    play(tone(2, true));
    waitForHandled();

    service_->control("live/drop");
    play(tone(2, true));
    ASSERT_TRUE(waitFor([&] { return count(std::string("network: ") + LiveCapture::networkRestoredText) == 1; }))
        << ::testing::PrintToString(callbackNames());
    play(tone(1, true));
    waitForHandled();
    stopAndWaitForCompletion();

    // Messages the service had not read when it dropped the socket are lost with it (the client saw them
    // sent); that is the notice's "words at the disconnect". Everything else arrives once and in order:
    // the stored audio is the gate's output with at most one run of whole chunks cut out.
    const auto chunks = releasedChunks();
    const std::string stored = serviceAudio();
    const auto lost = chunksCutOut(chunks, stored);
    ASSERT_TRUE(lost.has_value()) << "service " << stored.size() << " bytes, gate " << released().size() << " bytes";
    EXPECT_LT(*lost, chunks.size()) << "audio after the reconnect reached the service";
    std::cout << "lost at the disconnect: " << *lost << " of " << chunks.size() << " chunks\n";
    EXPECT_TRUE(hasEvent("capture_rotation", "network_receive"));
}

TEST_P(LiveCaptureEndToEnd, SwitchOfTheDefaultSourceRebuildsThePath) {
    startAndWaitForMicrophone();
    play(tone(1.5, true));
    waitForHandled();
    ASSERT_TRUE(waitFor([&] { return count("ready") == 1; }));
    const std::size_t before = released().size();

    microphone_->add("vmic2", "s16le", 24000, 1);
    microphone_->setDefault("vmic2");
    ASSERT_TRUE(waitFor([&] { return recorder_->named("audio_engine_started").size() == 2; }))
        << ::testing::PrintToString(callbackNames());
    EXPECT_TRUE(hasEvent("audio_route_changed", "default_input_changed"));
    play(tone(1.5, true), "vmic2");
    ASSERT_TRUE(waitFor([&] { return count("ready") == 2; }));
    ASSERT_TRUE(waitFor([&] { return released().size() > before + 48000; })) << "audio keeps arriving";
    stopAndWaitForCompletion();

    EXPECT_EQ(count("reconfigure"), 1u);
    EXPECT_TRUE(serviceAudio() == released());
}

TEST_P(LiveCaptureEndToEnd, LongOutageOnAMicrophoneWithSmallBlocksReplaysEverything) {
    // The outage is compressed by feeding faster than speech, which only an unclocked microphone takes;
    // on PipeWire it would last its full 45 s.
    if (GetParam() == SoundServer::pipeWire) GTEST_SKIP() << "needs a microphone without a clock";
    // A 48 kHz stereo microphone whose server hands over 4 KiB (1024 frames) at a time, so the session
    // gets buffers of about 2048 frames, half the size it asks for.
    constexpr std::size_t frameBytes = 4;
    constexpr std::size_t bufferBytes = 4096 * frameBytes;
    // Fed at eight times the speed of speech: faster than a microphone, so that the outage stays short,
    // but not so fast that the server's record buffer overruns (the pipe source has no clock).
    auto speak = [&](double seconds) {
        std::string audio = stereoSpeech(seconds);
        audio.resize((audio.size() + bufferBytes - 1) / bufferBytes * bufferBytes, '\0');
        constexpr std::size_t second = 48000 * frameBytes;
        for (std::size_t at = 0; at < audio.size(); at += second) {
            ASSERT_TRUE(microphone_->feed("vmic48", std::string_view(audio).substr(at, second)));
            std::this_thread::sleep_for(std::chrono::milliseconds(125));
        }
        fed_ += std::string(audio.size() / frameBytes, '\0');  // the same length in wire audio
    };
    auto waitForSpoken = [&] {
        ASSERT_TRUE(waitFor([&] { return recoveryBytes(folder_.path() / "Recovery Audio").size() + 4096 >= fed_.size(); }))
            << "the microphone's audio did not reach the session: "
            << recoveryBytes(folder_.path() / "Recovery Audio").size() << " of " << fed_.size() << " bytes";
    };
    microphone_->add("vmic48", "s16le", 48000, 2);
    microphone_->setDefault("vmic48");
    startAndWaitForMicrophone();
    speak(2);
    waitForSpoken();

    // The service goes away while the user keeps talking: its socket drops and every lease attempt
    // fails until 45 s of speech are held.
    service_->control("script", nlohmann::json{{"path", "/api/device/lease"}, {"method", "POST"}, {"status", 503},
                                               {"count", 1000}});
    service_->control("live/drop");
    speak(45);
    waitForSpoken();
    EXPECT_EQ(count(std::string("network: ") + LiveCapture::networkRestoredText), 0u) << "still held";
    service_->control("reset");
    ASSERT_TRUE(waitFor([&] { return count(std::string("network: ") + LiveCapture::networkRestoredText) == 1; }))
        << ::testing::PrintToString(callbackNames());
    speak(1);
    waitForSpoken();
    stopAndWaitForCompletion();

    const auto names = callbackNames();
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& name) {
        return name.rfind("failure", 0) == 0;
    })) << ::testing::PrintToString(names);
    const auto chunks = releasedChunks();
    const std::string stored = serviceAudio();
    const auto lost = chunksCutOut(chunks, stored);
    ASSERT_TRUE(lost.has_value()) << "service " << stored.size() << " bytes, gate " << released().size() << " bytes";
    std::cout << "lost at the disconnect: " << *lost << " of " << chunks.size() << " chunks\n";
    EXPECT_GT(stored.size(), 47u * 48000) << "the held speech was replayed";
}

INSTANTIATE_TEST_SUITE_P(OnEachServer, LiveCaptureEndToEnd, ::testing::ValuesIn(soundServers),
                         [](const auto& server) { return soundServerName(server.param); });

}  // namespace
}  // namespace lumeno::testing
