/*
 * Opens, watches and tears down one libpulse context on a PulseAudioLoop. A blocking call passes a
 * condition to waitUntil(); libpulse callbacks change the state and call signal(), and the
 * condition is then tested again. Until open() returns, a failure is its result; a context that
 * fails after being ready goes to the failure handler, if one is set. A waiting thread other than
 * the loop's gives up the lock while it sleeps, so the callbacks can run.
 */
#include "PulseAudioConnection.h"

#include "BuildSettings.h"

#include <chrono>

#include "PulseAudioLoop.h"
#include "MicrophoneDeviceAccess.h"

namespace lumeno {

Result<std::unique_ptr<PulseAudioConnection>> PulseAudioConnection::open(const std::string& server,
                                                                        std::shared_ptr<ThreadQueue> queue) {
    // Owned from the start, so an early return runs the destructor, which copes with a missing
    // loop or context.
    std::unique_ptr<PulseAudioConnection> connection(new PulseAudioConnection());
    connection->loop_ = PulseAudioLoop::create(std::move(queue));
    if (!connection->loop_) return error(PA_ERR_INTERNAL);

    Lock lock(*connection);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Lumeno");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, build::applicationIdentifier);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_VERSION, build::clientVersion);
    connection->context_ = pa_context_new_with_proplist(connection->loop_->api(), "Lumeno", properties);
    pa_proplist_free(properties);
    if (!connection->context_) return error(PA_ERR_INTERNAL);
    pa_context_set_state_callback(connection->context_, contextStateChanged, connection.get());

    if (pa_context_connect(connection->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOFLAGS,
                           nullptr) < 0) {
        return error(pa_context_errno(connection->context_));
    }
    auto* context = connection->context_;
    bool settled = connection->waitUntil([context] {
        auto state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    // The condition also ends on a failed context, so false here means the time ran out.
    if (!settled) return error(PA_ERR_TIMEOUT);
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        int code = pa_context_errno(context);
        // Code 0 would name no error, so a refused connection is reported.
        return error(code ? code : PA_ERR_CONNECTIONREFUSED);
    }
    return connection;
}

PulseAudioConnection::~PulseAudioConnection() {
    if (!loop_) return;
    Lock lock(*this);
    if (context_) {
        // Callbacks go first: disconnecting changes the state, which would otherwise call
        // contextStateChanged() and the failure handler on an owner being destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // Last, since releasing the context can still free events through the loop's api.
    loop_->close();
}

bool PulseAudioConnection::inLoopThread() const { return loop_->inLoopThread(); }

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
    auto* context = context_;
    auto failed = [context] {
        auto state = pa_context_get_state(context);
        return state != PA_CONTEXT_READY && !PA_CONTEXT_IS_GOOD(state);
    };
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    loop_->waitUntil(done, failed, deadline);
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
    // Cancelling makes sure the operation's callback does not run later, when the caller's
    // userdata on the stack is gone.
    if (!completed) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return completed;
}

void PulseAudioConnection::signal() { loop_->signal(); }

void PulseAudioConnection::contextStateChanged(pa_context* context, void* self) {
    auto* connection = static_cast<PulseAudioConnection*>(self);
    auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) connection->wasReady_ = true;
    // `wasReady_` keeps failures during open() from the handler, and clearing it limits the
    // handler to one call per ready connection.
    if (!PA_CONTEXT_IS_GOOD(state) && connection->wasReady_) {
        connection->wasReady_ = false;
        if (connection->failureHandler_) connection->failureHandler_();
    }
    connection->signal();
}

// The lock shares ownership of the loop, so it can still unlock at the end of the destructor or
// after open() has moved the connection into its result.
PulseAudioConnection::Lock::Lock(const PulseAudioConnection& connection) : loop_(connection.loop_) {
    loop_->mutex().lock();
}

PulseAudioConnection::Lock::~Lock() { loop_->mutex().unlock(); }

}  // namespace lumeno
