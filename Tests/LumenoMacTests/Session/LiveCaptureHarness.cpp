/*
 * Wires one capture session to simulated time and fake sockets, HTTP, audio and recorder, then
 * gives tests short commands to drive it. Session callbacks are turned into timestamped strings in
 * one list, so a test can check their order, text and time together. Work handed to the queues
 * runs when the clock is settled or advanced, which the helpers here do after each action. The
 * constructor creates the session without starting it; start() has to come before ready(), since
 * ready() needs a socket with an armed receive.
 */
#include "Session/LiveCaptureHarness.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace lumeno::testing {

LiveCaptureHarness::LiveCaptureHarness() {
    http->clock = time;
    LiveCaptureCallbacks handlers;
    // The handlers capture the harness by pointer and write to its members, so it must stay at one
    // address while the session can still call back.
    auto note = [this](std::string what) { callbacks.push_back({elapsed(), std::move(what)}); };
    handlers.onReady = [note] { note("ready"); };
    handlers.onFailure = [this, note](const Error& error) {
        failure = error;
        note("failure: " + error.localizedDescription());
    };
    handlers.onComplete = [note] { note("complete"); };
    handlers.onNetworkStatus = [note](const std::string& text) { note("network: " + text); };
    handlers.onRotate = [note] { note("rotate"); };
    handlers.onReconfigure = [note] { note("reconfigure"); };
    handlers.onInputSilence = [note](bool silent) { note(std::string("silence: ") + (silent ? "true" : "false")); };

    LiveCaptureEnvironment environment;
    environment.clock = time;
    environment.queue = queue;
    environment.mainQueue = main;
    environment.audio = audio;
    environment.sockets = [this](const WebSocketRequest& request) {
        auto socket = std::make_shared<FakeSocket>(request);
        // Copied when the socket is opened: changing autoPong later affects the next socket, not
        // the current one.
        socket->autoPong = autoPong;
        sockets.push_back(socket);
        return socket;
    };
    environment.recoveryHttp = http;
    environment.baseURL = baseURL;
    environment.diagnostics = recorder;
    environment.recoveryDirectory = folder.path() / "Recovery Audio";

    auto created = LiveCapture::create(token, connectionID, std::move(handlers), std::move(environment));
    if (!created) throw std::runtime_error(created.error().localizedDescription());
    session = *created;
}

LiveCaptureHarness::~LiveCaptureHarness() {
    // A test may already have reset the session. Settling after the cancel runs the queued work
    // while the fakes and the callback list still exist.
    if (session) session->cancel();
    settle();
}

void LiveCaptureHarness::start() {
    // Taken before the session starts, so that callbacks raised during start() are timed from
    // zero.
    startedAt = time->elapsed();
    session->start();
    settle();
}

double LiveCaptureHarness::elapsed() const { return time->elapsed() - startedAt; }

void LiveCaptureHarness::settle() { time->runUntilIdle(); }

void LiveCaptureHarness::advance(double seconds) { time->advance(seconds); }

std::string LiveCaptureHarness::pcm(Sound sound, double seconds) {
    // Rounding keeps a duration such as 1024 / 24000.0 from losing a sample to floating-point
    // error. 0.1 s gives 2400 samples, or 4800 bytes.
    const auto samples = static_cast<std::size_t>(std::llround(seconds * 24000));
    std::string bytes(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t value = 0;
        if (sound == Sound::speech) value = (i / 24) % 2 ? 8000 : -8000;  // 500 Hz square wave, about -12 dBFS
        if (sound == Sound::quiet) value = i % 2 ? 2 : -2;                // far below the speech threshold
        const auto word = static_cast<std::uint16_t>(value);
        // Low byte first, whatever the host's byte order: -8000 is 0xE0C0 and is stored as C0 E0.
        bytes[2 * i] = static_cast<char>(word & 0xff);
        bytes[2 * i + 1] = static_cast<char>(word >> 8);
    }
    return bytes;
}

void LiveCaptureHarness::feed(Sound sound, double seconds) {
    // No buffer reaches the tap at all, unlike Sound::zeros, which delivers buffers of silent
    // samples.
    if (sound == Sound::none) return;
    audio->feed(pcm(sound, seconds));
    settle();
}

void LiveCaptureHarness::run(double seconds, Sound sound) {
    // Durations are rounded to whole 0.1 s steps, so 9.5 s is 95 buffers and anything under 0.05 s
    // does nothing.
    const auto steps = static_cast<int>(std::llround(seconds * 10));
    for (int i = 0; i < steps; ++i) {
        feed(sound);
        advance(0.1);
    }
}

std::optional<double> LiveCaptureHarness::runUntil(const std::function<bool()>& condition, double limit, Sound sound) {
    const double end = elapsed() + limit;
    while (elapsed() < end) {
        if (condition()) return elapsed();
        feed(sound);
        advance(0.1);
    }
    // The loop tests the condition before each step, so one met by the last step is seen here.
    if (condition()) return elapsed();
    return std::nullopt;
}

void LiveCaptureHarness::ready(std::optional<std::string> revision) {
    nlohmann::json message{{"type", "ready"}};
    if (revision) message["backend_revision"] = *revision;
    if (!socket().deliver(message)) throw std::logic_error("no receive armed for ready");
    settle();
}

void LiveCaptureHarness::startCapturing() {
    start();
    ready();
    run(1.0);
}

std::vector<std::string> LiveCaptureHarness::callbackNames() const {
    std::vector<std::string> names;
    for (const auto& callback : callbacks) names.push_back(callback.what);
    return names;
}

std::size_t LiveCaptureHarness::count(const std::string& what) const {
    std::size_t n = 0;
    for (const auto& callback : callbacks) n += callback.what == what ? 1 : 0;
    return n;
}

std::optional<double> LiveCaptureHarness::firstAt(const std::string& prefix) const {
    for (const auto& callback : callbacks) {
        // A match at position 0 means that the text starts with the prefix, so "failure: " finds a
        // failure with any message.
        if (callback.what.rfind(prefix, 0) == 0) return callback.at;
    }
    return std::nullopt;
}

}  // namespace lumeno::testing
