/*
 * Answers later launches over a local socket whose descriptor comes from the instance lock. Each
 * connection is itself the request: nothing is read from it, the peer's user is checked, show_
 * runs and a fixed answer goes back. close() ends this, and the destructor calls it too.
 */
#include "Platform/InstanceServer.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "Log.h"

namespace lumeno {

InstanceServer::InstanceServer(std::unique_ptr<InstanceLock> lock, std::function<void()> show)
    : lock_(std::move(lock)), server_(std::make_unique<QLocalServer>()), show_(std::move(show)) {
    // The descriptor is ours until listen succeeds; on failure it is closed here, and listening()
    // stays false while the lock is still held.
    const int listener = lock_->takeListener();
    if (!server_->listen(listener)) {
        Log::error("capture", "Instance socket unusable: " + server_->errorString().toStdString());
        ::close(listener);
        return;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, [this] { accept(); });
}

InstanceServer::~InstanceServer() { close(); }

bool InstanceServer::listening() const { return server_ && server_->isListening(); }

void InstanceServer::close() {
    // The server goes first: closing removes the socket file, which after the lock could be the next
    // instance's.
    if (server_) {
        server_->close();
        server_.reset();
    }
    // Runs again from the destructor after an explicit close(), when server_ is already null.
    if (lock_) lock_->release();
}

void InstanceServer::accept() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (server_ && server_->hasPendingConnections()) {
        QLocalSocket* connection = server_->nextPendingConnection();
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
        const long peer = SingleInstance::peerUser(static_cast<int>(connection->socketDescriptor()));
        if (peer != static_cast<long>(::getuid())) {
            // Only the same user may make this instance do anything.
            Log::error("capture", "Refused a request to show Lumeno from user " + std::to_string(peer));
            connection->abort();
            connection->deleteLater();
            continue;
        }
        if (show_) show_();
        connection->write(SingleInstance::shownAnswer);
        // Closes only after the pending answer has been written, unlike abort() above, which drops
        // the connection at once.
        connection->disconnectFromServer();
    }
}

}  // namespace lumeno
