#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

#include "Result.h"

namespace lumeno {

// One connection to the audio server with its own event thread (libpulse's threaded main loop).
// Everything that touches the context or its streams runs with the loop locked (`Lock`); libpulse
// callbacks run on the loop thread with the lock already held.
class PulseAudioConnection {
public:
    static constexpr double defaultTimeout = 10;

    // `server` empty: libpulse's own choice ($PULSE_SERVER, then the user's runtime folder).
    static Result<std::unique_ptr<PulseAudioConnection>> open(const std::string& server);
    // Must not run on the loop thread.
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

    // Lock held, not on the loop thread: waits until `done` holds, the context fails or `seconds`
    // pass; returns whether `done` holds. Callbacks wake it through `signal()`.
    bool waitUntil(const std::function<bool()>& done, double seconds = defaultTimeout);
    // Lock held, not on the loop thread: waits for `operation` and releases it; false when it did
    // not complete (context failed, time-out, or no operation at all).
    bool await(pa_operation* operation);
    void signal();

    // Runs on the loop thread when the context fails or ends after it was ready.
    void setFailureHandler(std::function<void()> handler) { failureHandler_ = std::move(handler); }

    // Locks the loop; a no-op on the loop thread, where callbacks already hold it.
    class Lock {
    public:
        explicit Lock(const PulseAudioConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
    };

private:
    PulseAudioConnection() = default;
    static void contextStateChanged(pa_context* context, void* self);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    std::function<void()> failureHandler_;
};

}  // namespace lumeno
