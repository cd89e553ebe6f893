#include "Platform/UnixAudioRecoveryConnection.h"

#include <mutex>
#include <thread>

#include "AudioRecoveryProtocol.h"
#include "AudioRecoverySocketClient.h"
#include "CrashHandler.h"

namespace lumeno {

struct UnixAudioRecoveryConnection::State {
    AudioRecoverySocketClient client;
    std::mutex mutex;
    Handlers handlers;
    bool started = false;

    explicit State(std::filesystem::path socketPath) : client(std::move(socketPath)) {}

    // The handlers while the connection is valid; none after invalidate().
    Handlers current() {
        std::lock_guard lock(mutex);
        return handlers;
    }

    void exchange() {
        if (auto connected = client.connect(); !connected) {
            if (auto failed = current().failed) failed(connected.error());
            return;
        }
        if (auto sent = client.sendRequest(); !sent) {
            if (auto interrupted = current().interrupted) interrupted();
            return;
        }
        auto reply = client.receiveReply();
        auto now = current();
        if (reply) {
            if (now.reply) now.reply(reply->ok, reply->message);
        } else if (reply.error().domain() == AudioRecoveryProtocol::errorDomain &&
                   reply.error().code() == AudioRecoveryProtocol::disconnectedCode) {
            if (now.interrupted) now.interrupted();
        } else if (reply.error().domain() == AudioRecoveryProtocol::errorDomain) {
            if (now.invalidReply) now.invalidReply();
        } else {
            if (now.invalidated) now.invalidated();
        }
    }
};

UnixAudioRecoveryConnection::UnixAudioRecoveryConnection(std::filesystem::path socketPath)
    : state_(std::make_shared<State>(std::move(socketPath))) {}

UnixAudioRecoveryConnection::~UnixAudioRecoveryConnection() { invalidate(); }

void UnixAudioRecoveryConnection::start(Handlers handlers) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started) return;
        state_->started = true;
        state_->handlers = std::move(handlers);
    }
    // The thread keeps the state (and the socket) alive until the exchange ends, which invalidate()
    // forces at once by shutting the socket down.
    std::thread([state = state_] {
        CrashHandler::prepareThread();
        state->exchange();
    }).detach();
}

void UnixAudioRecoveryConnection::invalidate() {
    {
        std::lock_guard lock(state_->mutex);
        state_->handlers = {};
    }
    state_->client.shutdown();
}

}  // namespace lumeno
