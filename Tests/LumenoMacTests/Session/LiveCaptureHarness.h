#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Session/LiveCapture.h"
#include "Session/LiveCaptureFakes.h"
#include "SimulatedTime.h"
#include "TemporaryDirectory.h"

namespace lumeno::testing {

// One session on simulated time with fake socket, HTTP, audio and recorder. Times in the helpers are
// seconds since `start()`.
class LiveCaptureHarness {
public:
    struct Callback {
        double at;  // seconds since start
        std::string what;
    };

    static constexpr const char* connectionID = "conn-1";
    static constexpr const char* token = "device-token";
    static constexpr const char* baseURL = "https://lumeno.test:8443";

    LiveCaptureHarness();
    ~LiveCaptureHarness();

    void start();
    double elapsed() const;
    // Runs what is due now / moves the clock, without microphone audio.
    void settle();
    void advance(double seconds);
    // Moves the clock in 100 ms steps, feeding one 100 ms buffer of `pcm` kind before each step.
    enum class Sound { speech, quiet, zeros, none };
    void run(double seconds, Sound sound = Sound::quiet);
    // Runs (with `sound`) until `condition` holds; the time since start when it first did, or nothing.
    std::optional<double> runUntil(const std::function<bool()>& condition, double limit, Sound sound = Sound::quiet);

    FakeSocket& socket() { return *sockets.back(); }
    // Delivers "ready" (with `revision`, when given) to the current socket and settles.
    void ready(std::optional<std::string> revision = std::nullopt);
    // start(), "ready", and one second of quiet so that the microphone is confirmed.
    void startCapturing();
    void feed(Sound sound, double seconds = 0.1);

    // The callbacks delivered so far, as "ready", "failure: <text>", "complete", "network: <text>",
    // "rotate", "reconfigure", "silence: true|false".
    std::vector<std::string> callbackNames() const;
    std::size_t count(const std::string& what) const;
    std::optional<double> firstAt(const std::string& prefix) const;

    static std::string pcm(Sound sound, double seconds);

    // The wall clock starts at the real time: the recovery store ages its files by their real
    // modification times.
    std::shared_ptr<SimulatedTime> time = SimulatedTime::create(1000.0, SystemClock::shared().now());
    SerialQueueRef queue = time->makeQueue("lumeno.audio");
    SerialQueueRef main = time->makeQueue("main");
    std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::vector<std::shared_ptr<FakeSocket>> sockets;
    bool autoPong = true;
    TemporaryDirectory folder;
    std::vector<Callback> callbacks;
    std::optional<Error> failure;
    std::shared_ptr<LiveCapture> session;
    double startedAt = 0;
};

}  // namespace lumeno::testing
