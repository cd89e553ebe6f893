#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AudioSystem.h"
#include "Clock.h"
#include "DiagnosticsRecorder.h"
#include "SerialQueue.h"
#include "Service/HttpClient.h"
#include "Service/WebSocketTask.h"

namespace lumeno::testing {

// A live socket driven by the test: it keeps what the session sends and hands the session the
// frames the test delivers.
class FakeSocket final : public WebSocketTask {
public:
    explicit FakeSocket(WebSocketRequest opened) : request(std::move(opened)) {}

    void resume() override { resumed = true; }
    void send(std::string text, SendCompletion completion) override;
    void receive(ReceiveCompletion completion) override;
    void sendPing(PongCompletion completion) override;
    void cancel(int code) override;

    // Hands `message` to the armed receive; false when none is armed.
    bool deliver(const nlohmann::json& message);
    bool deliverText(const std::string& text, WebSocketMessage::Kind kind = WebSocketMessage::Kind::text);
    bool failReceive(const Error& error);
    // Completes the oldest held send.
    void completeSend(std::optional<Error> error = std::nullopt);
    void answerPing(std::optional<Error> error = std::nullopt);

    // "type" of every frame sent, in order.
    std::vector<std::string> types() const;
    std::vector<nlohmann::json> messages() const;
    // The audio of every "input_audio_buffer.append", decoded and joined.
    std::string audio() const;

    WebSocketRequest request;
    bool resumed = false;
    std::optional<int> closeCode;
    // While set, sends stay outstanding until `completeSend`.
    bool holdSends = false;
    // While set, every ping is answered at once (with `pongError` when given).
    bool autoPong = false;
    std::optional<Error> pongError;
    std::vector<std::string> sent;
    std::deque<SendCompletion> heldSends;
    std::optional<ReceiveCompletion> armed;
    std::deque<PongCompletion> pings;
    int pingCount = 0;
};

// HTTP requests answered by the test.
class FakeHttp final : public HttpClient {
public:
    struct Exchange {
        HttpClient::Request request;
        Completion completion;
        bool done = false;
        double sentAt = 0;  // uptime
    };

    std::shared_ptr<HttpTask> send(Request request, Completion completion) override;

    // Answers the latest unanswered request.
    void respond(int status, const nlohmann::json& body);
    void failLatest(const Error& error);
    std::size_t pending() const;

    std::vector<std::shared_ptr<Exchange>> exchanges;
    // While set, every request fails with it at once.
    std::optional<Error> autoFail;
    std::shared_ptr<const Clock> clock;
};

// One fake engine's state, kept by the test after the session has dropped the engine.
struct FakeEngineState {
    AudioTapBlock tap;
    std::function<void()> configurationChanged;
    bool running = false;
    bool stopped = false;
    int installs = 0;
};

struct FakeAudioSettings {
    std::uint32_t defaultDevice = 1;
    double sampleRate = 24000;
    std::uint32_t channels = 1;
    std::optional<Error> startError;
    std::optional<Error> observerError;
    bool throwOnInstall = false;
};

class FakeObserver;

// The audio layer: engines that deliver whatever the test feeds, and default-input observers the
// test can fire.
class FakeAudioSystem final : public AudioSystem {
public:
    std::unique_ptr<AudioEngine> makeEngine() override;
    Result<std::unique_ptr<DefaultInputObserver>> observeDefaultInput(SerialQueueRef queue,
                                                                       std::function<void()> changed) override;

    // Delivers wire audio to the tap of engine `index` (the latest by default), as the audio thread would.
    void feed(const std::string& pcm, int index = -1);
    // Fires the configuration change of the latest engine / the latest default-input observer.
    void changeConfiguration(int index = -1);
    void changeDefaultInput(int index = -1);

    // Read by the engines when they are used, so a test may change them at any time.
    FakeAudioSettings settings;
    std::vector<std::shared_ptr<FakeEngineState>> engines;
    struct ObserverState {
        SerialQueueRef queue;
        std::function<void()> changed;
        bool stopped = false;
    };
    std::vector<std::shared_ptr<ObserverState>> observers;
};

class FakeRecorder final : public DiagnosticsRecorder {
public:
    struct Event {
        std::string name;
        std::map<std::string, std::string> fields;
    };

    void record(const std::string& name, const std::map<std::string, std::string>& fields) override;
    std::vector<Event> named(const std::string& name) const;
    std::vector<std::string> stages(const std::string& name) const;

    mutable std::mutex mutex;
    std::vector<Event> events;
};

}  // namespace lumeno::testing
