#include "PulseAudioConnection.h"

#include "BuildSettings.h"
#include "CrashHandler.h"
#include "MicrophoneDeviceAccess.h"

namespace lumeno {

namespace {

void signalLoop(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* flag) {
    auto* state = static_cast<std::pair<bool*, pa_threaded_mainloop*>*>(flag);
    *state->first = true;
    pa_threaded_mainloop_signal(state->second, 0);
}

}  // namespace

Result<std::unique_ptr<PulseAudioConnection>> PulseAudioConnection::open(const std::string& server) {
    std::unique_ptr<PulseAudioConnection> connection(new PulseAudioConnection());
    connection->mainloop_ = pa_threaded_mainloop_new();
    if (!connection->mainloop_) return error(PA_ERR_INTERNAL);
    pa_threaded_mainloop_set_name(connection->mainloop_, "lumeno.pulseaudio");

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Lumeno");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, build::applicationIdentifier);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_VERSION, build::clientVersion);
    connection->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(connection->mainloop_),
                                                        "Lumeno", properties);
    pa_proplist_free(properties);
    if (!connection->context_) return error(PA_ERR_INTERNAL);
    pa_context_set_state_callback(connection->context_, contextStateChanged, connection.get());

    if (pa_context_connect(connection->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOFLAGS,
                           nullptr) < 0) {
        return error(pa_context_errno(connection->context_));
    }
    if (pa_threaded_mainloop_start(connection->mainloop_) < 0) return error(PA_ERR_INTERNAL);

    Lock lock(*connection);
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(connection->mainloop_), [](pa_mainloop_api*, void*) { CrashHandler::prepareThread(); },
        nullptr);
    auto* context = connection->context_;
    bool settled = connection->waitUntil([context] {
        auto state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return error(PA_ERR_TIMEOUT);
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        int code = pa_context_errno(context);
        return error(code ? code : PA_ERR_CONNECTIONREFUSED);
    }
    return connection;
}

PulseAudioConnection::~PulseAudioConnection() {
    if (context_) {
        {
            Lock lock(*this);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
    }
    if (mainloop_) {
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
    }
}

bool PulseAudioConnection::inLoopThread() const { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }

bool PulseAudioConnection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

Error PulseAudioConnection::error(int code) {
    const char* text = pa_strerror(code);
    return Error::make(MicrophoneDeviceAccess::statusDomain, code, text ? text : "PulseAudio error");
}

Error PulseAudioConnection::lastError() const {
    int code = pa_context_errno(context_);
    return error(code ? code : PA_ERR_UNKNOWN);
}

bool PulseAudioConnection::waitUntil(const std::function<bool()>& done, double seconds) {
    bool timedOut = false;
    std::pair<bool*, pa_threaded_mainloop*> timer{&timedOut, mainloop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC), signalLoop, &timer);
    while (!done() && !timedOut) {
        auto state = pa_context_get_state(context_);
        if (state != PA_CONTEXT_READY && !PA_CONTEXT_IS_GOOD(state)) break;
        pa_threaded_mainloop_wait(mainloop_);
    }
    if (event) api->time_free(event);
    return done();
}

bool PulseAudioConnection::await(pa_operation* operation) {
    if (!operation) return false;
    // Wakes us however the operation ends, also when it has no callback of its own.
    pa_operation_set_state_callback(
        operation, [](pa_operation*, void* self) { static_cast<PulseAudioConnection*>(self)->signal(); }, this);
    waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    bool completed = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    if (!completed) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return completed;
}

void PulseAudioConnection::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

void PulseAudioConnection::contextStateChanged(pa_context* context, void* self) {
    auto* connection = static_cast<PulseAudioConnection*>(self);
    auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) connection->wasReady_ = true;
    if (!PA_CONTEXT_IS_GOOD(state) && connection->wasReady_) {
        connection->wasReady_ = false;
        if (connection->failureHandler_) connection->failureHandler_();
    }
    connection->signal();
}

PulseAudioConnection::Lock::Lock(const PulseAudioConnection& connection)
    : mainloop_(connection.inLoopThread() ? nullptr : connection.mainloop_) {
    if (mainloop_) pa_threaded_mainloop_lock(mainloop_);
}

PulseAudioConnection::Lock::~Lock() {
    if (mainloop_) pa_threaded_mainloop_unlock(mainloop_);
}

}  // namespace lumeno
