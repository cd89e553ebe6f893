/*
 * Stands in for the socket, HTTP client, audio engine and event recorder of a capture session, so
 * that a test can drive each step by hand. Calls from the session leave their completion or
 * handler in shared state, and the test fires it later through methods such as deliverText,
 * respond or feed. Completions run directly inside the call that triggers them and may call back
 * into the fake, so state is updated before they run. Only the change of default input goes
 * through a queue.
 */
#include "Session/LiveCaptureFakes.h"

#include <stdexcept>

#include "AudioPlatformException.h"
#include "Base64.h"

namespace lumeno::testing {

namespace {

Error cancelledError() { return Error(Error::urlDomain, URLError::cancelled); }

}  // namespace

// MARK: FakeSocket

void FakeSocket::send(std::string text, SendCompletion completion) {
    // Recorded before the outcome is known, so sent also holds texts refused after the close.
    sent.push_back(std::move(text));
    if (closeCode) {
        completion(cancelledError());
    } else if (holdSends) {
        heldSends.push_back(std::move(completion));
    } else {
        completion(std::nullopt);
    }
}

void FakeSocket::receive(ReceiveCompletion completion) {
    // A second receive would overwrite the completion of the one still waiting, so it counts as a
    // mistake in the calling code.
    if (armed) throw std::logic_error("two receives armed on one socket");
    if (closeCode) {
        completion(cancelledError());
        return;
    }
    armed = std::move(completion);
}

void FakeSocket::sendPing(PongCompletion completion) {
    ++pingCount;
    // With autoPong the answer comes at once and carries pongError; otherwise the completion waits
    // for answerPing or cancel.
    if (autoPong && !closeCode) {
        completion(pongError);
        return;
    }
    pings.push_back(std::move(completion));
}

void FakeSocket::cancel(int code) {
    if (closeCode) return;
    // Set before the pending completions run: a send or receive they make then fails at once and
    // is not stored, so the loop over heldSends comes to an end.
    closeCode = code;
    // Pending operations complete with "cancelled", as the real socket's do.
    if (armed) {
        auto completion = std::move(*armed);
        armed.reset();
        completion(cancelledError());
    }
    while (!heldSends.empty()) {
        auto completion = std::move(heldSends.front());
        heldSends.pop_front();
        completion(cancelledError());
    }
    while (!pings.empty()) {
        auto completion = std::move(pings.front());
        pings.pop_front();
        completion(cancelledError());
    }
}

bool FakeSocket::deliver(const nlohmann::json& message) { return deliverText(message.dump()); }

// Returns false and drops the text when no receive is armed; nothing is queued for a later one.
bool FakeSocket::deliverText(const std::string& text, WebSocketMessage::Kind kind) {
    if (!armed) return false;
    // Taken out and disarmed first, because a completion that arms the next receive would
    // otherwise hit the check for two receives. The reset is needed as well, since moving the
    // function out leaves the optional filled.
    auto completion = std::move(*armed);
    armed.reset();
    completion(WebSocketMessage{kind, text});
    return true;
}

bool FakeSocket::failReceive(const Error& error) {
    if (!armed) return false;
    auto completion = std::move(*armed);
    armed.reset();
    completion(error);
    return true;
}

void FakeSocket::completeSend(std::optional<Error> error) {
    if (heldSends.empty()) throw std::logic_error("no send outstanding");
    auto completion = std::move(heldSends.front());
    heldSends.pop_front();
    completion(std::move(error));
}

void FakeSocket::answerPing(std::optional<Error> error) {
    if (pings.empty()) throw std::logic_error("no ping outstanding");
    auto completion = std::move(pings.front());
    pings.pop_front();
    completion(std::move(error));
}

std::vector<nlohmann::json> FakeSocket::messages() const {
    std::vector<nlohmann::json> result;
    for (const auto& text : sent) result.push_back(nlohmann::json::parse(text));
    return result;
}

std::vector<std::string> FakeSocket::types() const {
    std::vector<std::string> result;
    for (const auto& message : messages()) result.push_back(message.value("type", ""));
    return result;
}

// Joins the decoded audio of the append messages in sending order, so a test can compare it with
// the expected PCM however that was split into messages.
std::string FakeSocket::audio() const {
    std::string result;
    for (const auto& message : messages()) {
        if (message.value("type", "") != "input_audio_buffer.append") continue;
        result += Base64::decode(message.at("audio").get<std::string>()).value();
    }
    return result;
}

// MARK: FakeHttp

namespace {

class FakeHttpTask final : public HttpTask {
public:
    // The weak pointer means a task does not keep its exchange alive; once the exchange is gone,
    // cancel does nothing.
    explicit FakeHttpTask(std::weak_ptr<FakeHttp::Exchange> exchange) : exchange_(std::move(exchange)) {}
    void cancel() override {
        auto exchange = exchange_.lock();
        if (!exchange || exchange->done) return;
        exchange->done = true;
        exchange->completion(cancelledError());
    }

private:
    std::weak_ptr<FakeHttp::Exchange> exchange_;
};

}  // namespace

std::shared_ptr<HttpTask> FakeHttp::send(Request request, Completion completion) {
    auto exchange = std::make_shared<Exchange>(
        Exchange{std::move(request), std::move(completion), false, clock ? clock->uptime() : 0});
    exchanges.push_back(exchange);
    // Fails inside send, so the caller's completion runs before it has the task. With done already
    // set, a later cancel does not complete the request again.
    if (autoFail) {
        exchange->done = true;
        exchange->completion(*autoFail);
    }
    return std::make_shared<FakeHttpTask>(exchange);
}

void FakeHttp::respond(int status, const nlohmann::json& body) {
    // The newest open request is answered first: with A and B open, this call completes B and the
    // next one A, provided no new request is sent in between.
    for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it) {
        if ((*it)->done) continue;
        (*it)->done = true;
        (*it)->completion(Response{status, {{"Content-Type", "application/json"}}, body.dump()});
        // The iterator must not be used after the completion, which may call send and grow
        // exchanges.
        return;
    }
    throw std::logic_error("no request outstanding");
}

void FakeHttp::failLatest(const Error& error) {
    for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it) {
        if ((*it)->done) continue;
        (*it)->done = true;
        (*it)->completion(error);
        return;
    }
    throw std::logic_error("no request outstanding");
}

std::size_t FakeHttp::pending() const {
    std::size_t count = 0;
    for (const auto& exchange : exchanges) count += exchange->done ? 0 : 1;
    return count;
}

// MARK: Audio

namespace {

class FakeDeviceAccess final : public MicrophoneDeviceAccess {
public:
    explicit FakeDeviceAccess(const FakeAudioSettings& settings) : settings_(settings) {}
    Result<std::uint32_t> defaultInputDevice() override { return settings_.defaultDevice; }
    Status bindInputDevice(std::uint32_t) override { return Ok{}; }
    MicrophoneFormat inputFormat() override { return MicrophoneFormat(settings_.sampleRate, settings_.channels); }

private:
    // Held by reference, so a change to the settings after the engine was made still takes effect;
    // the settings must outlive this object.
    const FakeAudioSettings& settings_;
};

class FakeInputNode final : public AudioInputNode {
public:
    FakeInputNode(std::shared_ptr<FakeEngineState> state, const FakeAudioSettings& settings)
        : state_(std::move(state)), settings_(settings) {}

    std::unique_ptr<MicrophoneDeviceAccess> deviceAccess() override {
        return std::make_unique<FakeDeviceAccess>(settings_);
    }
    AudioFormat inputFormat(std::uint32_t) const override { return AudioFormat::wire(); }
    AudioFormat outputFormat(std::uint32_t) const override { return AudioFormat::wire(); }
    void installTap(std::uint32_t, std::uint32_t, AudioTapBlock block) override {
        // One tap at a time: a second install without removeTap in between throws and leaves
        // installs unchanged.
        if (settings_.throwOnInstall || state_->tap) {
            throw AudioPlatformException("com.apple.coreaudio.avfaudio", "required condition is false: nullptr == Tap()");
        }
        state_->tap = std::move(block);
        state_->installs += 1;
    }
    void removeTap(std::uint32_t) override { state_->tap = nullptr; }

private:
    std::shared_ptr<FakeEngineState> state_;
    const FakeAudioSettings& settings_;
};

class FakeEngine final : public AudioEngine {
public:
    // The state is copied for the engine first and then moved into the node, so both share one
    // object. This relies on state_ being declared before node_.
    FakeEngine(std::shared_ptr<FakeEngineState> state, const FakeAudioSettings& settings)
        : state_(state), settings_(settings), node_(std::move(state), settings) {}

    AudioInputNode& inputNode() override { return node_; }
    void prepare() override {}
    Status start() override {
        if (settings_.startError) return *settings_.startError;
        state_->running = true;
        return Ok{};
    }
    void stop() override {
        state_->running = false;
        state_->stopped = true;
    }
    void setConfigurationChangeHandler(std::function<void()> handler) override {
        state_->configurationChanged = std::move(handler);
    }

private:
    std::shared_ptr<FakeEngineState> state_;
    const FakeAudioSettings& settings_;
    FakeInputNode node_;
};

}  // namespace

class FakeObserver final : public DefaultInputObserver {
public:
    explicit FakeObserver(std::shared_ptr<FakeAudioSystem::ObserverState> state) : state_(std::move(state)) {}
    void stop() override { state_->stopped = true; }

private:
    std::shared_ptr<FakeAudioSystem::ObserverState> state_;
};

// Keeps a share of the state, so the test can still inspect an engine after its owner has
// destroyed it.
std::unique_ptr<AudioEngine> FakeAudioSystem::makeEngine() {
    auto state = std::make_shared<FakeEngineState>();
    engines.push_back(state);
    return std::make_unique<FakeEngine>(state, settings);
}

Result<std::unique_ptr<DefaultInputObserver>> FakeAudioSystem::observeDefaultInput(SerialQueueRef queue,
                                                                                    std::function<void()> changed) {
    if (settings.observerError) return *settings.observerError;
    auto state = std::make_shared<ObserverState>(ObserverState{std::move(queue), std::move(changed)});
    observers.push_back(state);
    return std::unique_ptr<DefaultInputObserver>(std::make_unique<FakeObserver>(state));
}

void FakeAudioSystem::feed(const std::string& pcm, int index) {
    // A negative index picks the latest engine. With no engines the subtraction wraps to a huge
    // index and at() throws.
    auto& state = engines.at(index < 0 ? engines.size() - 1 : static_cast<std::size_t>(index));
    // Audio fed before start, after stop or without a tap is dropped without an error.
    if (!state->tap || !state->running) return;
    // Two bytes make one frame, so 9600 bytes are 4800 frames; an odd last byte is not counted.
    state->tap(AudioBuffer{AudioFormat::wire(), pcm.data(), pcm.size() / 2});
}

void FakeAudioSystem::changeConfiguration(int index) {
    auto& state = engines.at(index < 0 ? engines.size() - 1 : static_cast<std::size_t>(index));
    if (state->configurationChanged) state->configurationChanged();
}

void FakeAudioSystem::changeDefaultInput(int index) {
    auto& state = observers.at(index < 0 ? observers.size() - 1 : static_cast<std::size_t>(index));
    if (state->stopped) return;
    // The observer calls back on the queue it was created with.
    state->queue->async(state->changed);
}

// MARK: FakeRecorder

void FakeRecorder::record(const std::string& name, const std::map<std::string, std::string>& fields) {
    std::lock_guard lock(mutex);
    events.push_back({name, fields});
}

std::vector<FakeRecorder::Event> FakeRecorder::named(const std::string& name) const {
    std::lock_guard lock(mutex);
    std::vector<Event> result;
    for (const auto& event : events) {
        if (event.name == name) result.push_back(event);
    }
    return result;
}

// Takes no lock itself, since named() locks the mutex and returns copies. Events without a stage
// give an empty string, so the result has one entry for each event of that name.
std::vector<std::string> FakeRecorder::stages(const std::string& name) const {
    std::vector<std::string> result;
    for (const auto& event : named(name)) {
        auto stage = event.fields.find("stage");
        result.push_back(stage == event.fields.end() ? "" : stage->second);
    }
    return result;
}

}  // namespace lumeno::testing
