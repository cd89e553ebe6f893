#include "Platform/TestPeers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "Platform/NetworkThread.h"

namespace lumeno::testing {

std::unique_ptr<TestCertificate> TestCertificate::make(const std::string& names) {
    std::unique_ptr<TestCertificate> made(new TestCertificate());
    made->certificate_ = (made->dir_.path() / "cert.pem").string();
    made->key_ = (made->dir_.path() / "key.pem").string();
    // With -nodes the key is stored without a passphrase, so it can be loaded without asking for
    // one. The key type has to agree with QSsl::Ec in serverConfiguration.
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                          " -subj /CN=localhost -addext subjectAltName=" + names +
                          " -keyout '" + made->key_ + "' -out '" + made->certificate_ + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return nullptr;
    return made;
}

namespace {

QSslConfiguration serverConfiguration(const TestCertificate& certificate) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // If the file yields no certificate, value(0) gives a null one instead of reading past the end
    // of an empty list.
    configuration.setLocalCertificate(QSslCertificate::fromPath(QString::fromStdString(certificate.certificateFile())).value(0));
    QFile keyFile(QString::fromStdString(certificate.keyFile()));
    keyFile.open(QIODevice::ReadOnly);
    configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    // Clients are not asked for a certificate of their own.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

// QTcpServer hands over descriptors, so that each connection can become a TLS socket.
class TlsServer final : public QTcpServer {
public:
    // Has to be set before listen(), because incomingConnection calls it as it is. Whoever
    // receives the descriptor has to take charge of it, since the base class no longer makes a
    // socket for it.
    std::function<void(qintptr)> accepted;

protected:
    void incomingConnection(qintptr descriptor) override { accepted(descriptor); }
};

}  // namespace

// The count in connections only grows, while openNow falls again when a socket disconnects. Each
// change to either is followed by a signal on changed, which waitUntilOpen waits for.
struct RecordingHttpsPeer::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> requests;
    std::vector<std::string> answers;
    int connections = 0;
    int openNow = 0;
    // Peer thread only.
    std::vector<QPointer<QSslSocket>> open;
};

// Content-Length is the body's size in bytes, so status 200 with the body "ok" gives the status
// line "HTTP/1.1 200 Status" and a length of 2. Silence is passed on as an empty answer, which the
// last constructor recognises.
RecordingHttpsPeer::RecordingHttpsPeer(const TestCertificate& certificate, int status, std::string body, bool silent)
    : RecordingHttpsPeer(certificate, silent ? std::string() : "HTTP/1.1 " + std::to_string(status) +
                                                                   " Status\r\nContent-Length: " +
                                                                   std::to_string(body.size()) +
                                                                   "\r\nConnection: close\r\n\r\n" + body) {}

RecordingHttpsPeer::RecordingHttpsPeer(const TestCertificate& certificate, std::string answer)
    : RecordingHttpsPeer(certificate, std::vector<std::string>{std::move(answer)}, false) {}

RecordingHttpsPeer::RecordingHttpsPeer(const TestCertificate& certificate, std::vector<std::string> answers, bool keepOpen)
    : thread_(NetworkThread::create("test.https-peer")), shared_(std::make_shared<Shared>()) {
    // Worked out before the answers are moved away. An empty list counts as silent too, so the
    // lookup of an answer further down never meets an empty vector.
    const bool silent = answers.empty() || answers.front().empty();
    shared_->answers = std::move(answers);
    QSslConfiguration configuration = serverConfiguration(certificate);
    auto shared = shared_;
    // The task uses the constructor's locals and members by reference, so it has to be finished
    // when run() returns. Handlers that live on afterwards capture copies instead.
    thread_->run([&, shared] {
        auto* server = new TlsServer();
        server->setParent(thread_->context());
        server->accepted = [server, shared, configuration, silent, keepOpen](qintptr descriptor) {
            // As a child of the server, the socket is deleted along with it in the destructor.
            auto* socket = new QSslSocket(server);
            socket->setSocketDescriptor(descriptor);
            {
                std::lock_guard lock(shared->mutex);
                ++shared->connections;
                ++shared->openNow;
            }
            shared->changed.notify_all();
            QObject::connect(socket, &QAbstractSocket::disconnected, socket, [shared] {
                {
                    std::lock_guard lock(shared->mutex);
                    --shared->openNow;
                }
                shared->changed.notify_all();
            });
            // A QPointer becomes null when its socket is deleted, so dropConnections can pass over
            // sockets that are gone.
            shared->open.emplace_back(socket);
            // The connection has been counted, but the TLS handshake is not started, so the client
            // is connected and then hears nothing.
            if (silent) return;
            socket->setSslConfiguration(configuration);
            // One buffer for each connection, kept between signals, because a request may arrive
            // in pieces and several may arrive together.
            auto buffer = std::make_shared<std::string>();
            QObject::connect(socket, &QSslSocket::readyRead, socket, [socket, shared, buffer, keepOpen] {
                *buffer += socket->readAll().toStdString();
                // Each pass takes one complete request off the front of the buffer. An incomplete
                // one stays there until more data arrives.
                while (true) {
                    auto end = buffer->find("\r\n\r\n");
                    if (end == std::string::npos) return;
                    std::size_t length = 0;
                    auto lower = *buffer;
                    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    // Header names may be written in any case, hence the lowered copy, whose
                    // offsets match the original. A match at or after end belongs to the body and
                    // is ignored. The 15 steps over the name and its colon.
                    if (auto at = lower.find("content-length:"); at != std::string::npos && at < end) {
                        length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
                    }
                    // With the blank line at offset 40 and a length of 5, the request is complete
                    // at 40 + 4 + 5 = 49 bytes.
                    if (buffer->size() < end + 4 + length) return;
                    std::string answer;
                    {
                        std::lock_guard lock(shared->mutex);
                        shared->requests.push_back(buffer->substr(0, end + 4 + length));
                        // The request was added just before, so the count is at least 1. With two
                        // answers, requests 1, 2 and 3 get indexes 0, 1 and 1. The count runs
                        // across all connections of this peer.
                        answer = shared->answers[std::min(shared->requests.size(), shared->answers.size()) - 1];
                    }
                    buffer->erase(0, end + 4 + length);
                    socket->write(answer.data(), static_cast<qint64>(answer.size()));
                    // An answer that announces the close must be followed by one, even with
                    // keepOpen. The socket closes only after its waiting bytes are written, so the
                    // answer is not cut short.
                    if (!keepOpen || answer.find("\r\nConnection: close\r\n") != std::string::npos) {
                        socket->disconnectFromHost();
                        return;
                    }
                }
            });
            // Comes last, so the handlers are in place before any decrypted data can arrive.
            socket->startServerEncryption();
        };
        // Port 0 lets the system pick a free port, which is then read back for origin().
        server->listen(QHostAddress::LocalHost, 0);
        server_ = server;
        port_ = server->serverPort();
    });
}

int RecordingHttpsPeer::connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->connections;
}

// A count that already holds returns at once. Waiting for 0 after dropConnections() shows when the
// peer has seen its connections close.
bool RecordingHttpsPeer::waitUntilOpen(int count, double seconds) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                     [&] { return shared_->openNow == count; });
}

// Runs on the peer's thread, where the sockets belong. The open count is lowered by each socket's
// disconnected handler, not here.
void RecordingHttpsPeer::dropConnections() {
    auto shared = shared_;
    thread_->run([shared] {
        for (auto& socket : shared->open) {
            if (socket) socket->disconnectFromHost();
        }
        shared->open.clear();
    });
}

RecordingHttpsPeer::~RecordingHttpsPeer() {
    // Qt objects with live sockets have to be deleted on their own thread, so the deletion is sent
    // there.
    thread_->run([this] { delete server_; });
}

std::string RecordingHttpsPeer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RecordingHttpsPeer::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

struct ScriptedWebSocketPeer::Shared {
    std::mutex mutex;
    std::vector<int> closeCodes;
};

ScriptedWebSocketPeer::ScriptedWebSocketPeer(const TestCertificate& certificate, std::vector<Frame> frames)
    : thread_(NetworkThread::create("test.websocket-peer")), shared_(std::make_shared<Shared>()) {
    QSslConfiguration configuration = serverConfiguration(certificate);
    auto shared = shared_;
    // The frames are captured by value because the handler needs them for each client, long after
    // the constructor has returned.
    thread_->run([&, shared, frames] {
        auto* server = new QWebSocketServer("test", QWebSocketServer::SecureMode, thread_->context());
        server->setSslConfiguration(configuration);
        QObject::connect(server, &QWebSocketServer::newConnection, server, [server, shared, frames] {
            // One signal may stand for several waiting clients, so they are taken until none is
            // left.
            while (QWebSocket* socket = server->nextPendingConnection()) {
                socket->setParent(server);
                // Connected before the frames go out, so a client that leaves early still has its
                // close code recorded.
                QObject::connect(socket, &QWebSocket::disconnected, socket, [socket, shared] {
                    std::lock_guard lock(shared->mutex);
                    shared->closeCodes.push_back(static_cast<int>(socket->closeCode()));
                });
                for (const auto& frame : frames) {
                    if (frame.binary) {
                        socket->sendBinaryMessage(QByteArray::fromStdString(frame.data));
                    } else {
                        socket->sendTextMessage(QString::fromStdString(frame.data));
                    }
                }
            }
        });
        server->listen(QHostAddress::LocalHost, 0);
        server_ = server;
        port_ = server->serverPort();
    });
}

ScriptedWebSocketPeer::~ScriptedWebSocketPeer() {
    thread_->run([this] { delete server_; });
}

std::string ScriptedWebSocketPeer::url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/api/device/live"; }

std::vector<int> ScriptedWebSocketPeer::closeCodes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closeCodes;
}

}  // namespace lumeno::testing
