#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

#include "Result.h"

namespace lumeno {
class PulseAudioLoop;
class ThreadQueue;
}

namespace lumeno {

// One connection to the audio server, its events run by a queue's thread (`PulseAudioLoop`).
// Everything that touches the context or its streams runs with the loop locked (`Lock`); libpulse
// callbacks run on the loop thread with the lock already held.
class PulseAudioConnection {
public:
    static constexpr double defaultTimeout = 10;

    // `server` empty: libpulse's own choice ($PULSE_SERVER, then the user's runtime folder).
    // `queue` null: a thread of its own.
    static Result<std::unique_ptr<PulseAudioConnection>> open(const std::string& server,
                                                              std::shared_ptr<ThreadQueue> queue = nullptr);
    ~PulseAudioConnection();
    PulseAudioConnection(const PulseAudioConnection&) = delete;
    PulseAudioConnection& operator=(const PulseAudioConnection&) = delete;

    pa_context* context() const { return context_; }
    bool inLoopThread() const;
    // Lock held.
    bool ready() const;

    // An error value for a libpulse error code: platform status domain, the code, libpulse's text.
    static Error error(int code);
    // The context's last error (lock held).
    Error lastError() const;

    // Lock held once: waits until `done` holds, the context fails or `seconds` pass; returns whether
    // `done` holds. Callbacks wake it through `signal()`. On the loop thread libpulse's events run in
    // place meanwhile, and nothing else of the queue.
    bool waitUntil(const std::function<bool()>& done, double seconds = defaultTimeout);
    // Lock held once: waits for `operation` and releases it; false when it did not complete (context
    // failed, time-out, or no operation at all).
    bool await(pa_operation* operation);
    void signal();

    // Runs on the loop thread when the context fails or ends after it was ready.
    void setFailureHandler(std::function<void()> handler) { failureHandler_ = std::move(handler); }

    // Locks the loop (recursively: callbacks already hold it).
    class Lock {
    public:
        explicit Lock(const PulseAudioConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::shared_ptr<PulseAudioLoop> loop_;
    };

private:
    PulseAudioConnection() = default;
    static void contextStateChanged(pa_context* context, void* self);

    std::shared_ptr<PulseAudioLoop> loop_;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    std::function<void()> failureHandler_;
};

}  // namespace lumeno
