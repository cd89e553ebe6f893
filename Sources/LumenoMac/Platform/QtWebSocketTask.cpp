/*
 * Drives one WebSocket connection on the network thread for callers on other threads. The public
 * methods only post to a shared State, which keeps pending sends, receives and pings in queues and
 * hands their completions to the callback queue. Work that comes before the connection is open
 * waits until opened() flushes it. Failure, closing and cancelling all go through end(), which
 * fails what is pending and records the error that later operations receive. The socket's signal
 * handlers hold the State, so it can outlive the task object while the connection closes.
 */
#include "QtWebSocketTask.h"

#include <cerrno>
#include <deque>
#include <utility>

#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include "NetworkError.h"
#include "NetworkThread.h"
#include "QtNetworkSupport.h"

namespace lumeno {

// Everything below runs on the network thread.
struct QtWebSocketTask::State : std::enable_shared_from_this<State> {
    // Only moves forward: resume() leaves `created`, opened() leaves `opening`, and end() sets
    // `ended` from any of the others, together with `terminal`.
    enum class Phase { created, opening, open, ended };

    SerialQueueRef queue;
    WebSocketRequest request;
    QSslConfiguration tls;
    QObject* context = nullptr;

    Phase phase = Phase::created;
    // Not an owner: the context is the socket's parent, and deleteLater() disposes of it. The
    // pointer then turns null by itself, which the checks for a missing socket rely on.
    QPointer<QWebSocket> socket;
    // Set once, so the first error wins. From then on no operation is queued.
    std::optional<Error> terminal;
    QPointer<QTimer> handshakeLimit;
    bool handshakeSent = false;
    bool certificateRejected = false;

    std::deque<WebSocketMessage> inbox;
    std::deque<ReceiveCompletion> receivers;
    std::deque<std::pair<std::string, SendCompletion>> unsent;  // before the socket is open
    std::deque<std::pair<qint64, SendCompletion>> sending;      // completes once `written` reaches the mark
    qint64 written = 0;
    std::deque<PongCompletion> unpinged;  // before the socket is open
    std::deque<std::pair<QByteArray, PongCompletion>> pinging;
    quint64 pings = 0;

    // Completions are handed to the queue and not called from the State's own loops, which may be
    // in the middle of moving or popping entries.
    template <typename Completion, typename Value>
    void deliver(Completion completion, Value value) {
        queue->async([completion = std::move(completion), value = std::move(value)]() mutable {
            completion(std::move(value));
        });
    }

    void resume();
    void send(std::string text, SendCompletion completion);
    void receive(ReceiveCompletion completion);
    void ping(PongCompletion completion);
    void cancel(int closeCode);

    void opened();
    void arrived(WebSocketMessage message);
    void pong(const QByteArray& payload);
    void progress(qint64 bytes);
    void socketFailed(QAbstractSocket::SocketError code);
    void closed();
    // Ends the socket: every pending operation completes with `error`.
    void end(const Error& error);
    void transmit(std::string text, SendCompletion completion);
    void transmitPing(PongCompletion completion);
};

void QtWebSocketTask::State::resume() {
    // A second resume(), or one after cancel(), does nothing.
    if (phase != Phase::created) return;
    // StrictMode rejects a malformed URL instead of repairing it. QUrl lower-cases the scheme, so
    // "WSS" passes, while "https" ends the task before a socket exists.
    QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != "wss" && url.scheme() != "ws")) {
        end(NetworkError::url(URLError::badURL, request.url));
        return;
    }
    phase = Phase::opening;
    socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, context);
    socket->setSslConfiguration(tls);
    // The handlers keep the State alive. Since the State does not own the socket, this is no
    // ownership cycle: the references go when the socket is deleted and its connections with it.
    auto self = shared_from_this();
    QWebSocket* s = socket;
    QObject::connect(s, &QWebSocket::connected, s, [self] { self->opened(); });
    QObject::connect(s, &QWebSocket::disconnected, s, [self] { self->closed(); });
    QObject::connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), s,
                     [self](QAbstractSocket::SocketError code) { self->socketFailed(code); });
    // Only notes the cause. As the errors are not ignored here, Qt fails the handshake, and
    // socketFailed() then reports an untrusted certificate.
    QObject::connect(s, &QWebSocket::sslErrors, s, [self](const QList<QSslError>&) { self->certificateRejected = true; });
    QObject::connect(s, &QWebSocket::textMessageReceived, s, [self](const QString& text) {
        self->arrived(WebSocketMessage{WebSocketMessage::Kind::text, text.toStdString()});
    });
    QObject::connect(s, &QWebSocket::binaryMessageReceived, s, [self](const QByteArray& data) {
        self->arrived(WebSocketMessage{WebSocketMessage::Kind::binary, data.toStdString()});
    });
    QObject::connect(s, &QWebSocket::pong, s, [self](quint64, const QByteArray& payload) { self->pong(payload); });
    QObject::connect(s, &QWebSocket::bytesWritten, s, [self](qint64 bytes) { self->progress(bytes); });

    // The timers are children of the socket and die with it; the object name is how end() finds
    // them.
    auto timeLimit = [&](double seconds) {
        auto* timer = new QTimer(s);
        timer->setObjectName("lumeno.limit");
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, s, [self] { self->end(NetworkError::url(URLError::timedOut)); });
        timer->start(QtNetworkSupport::timerInterval(seconds));
        return timer;
    };
    // This limit is stopped in opened(), while the next one keeps running for the whole life of
    // the connection.
    handshakeLimit = timeLimit(request.timeout);
    timeLimit(request.resourceTimeout);

    QNetworkRequest qrequest(url);
    for (const auto& [name, value] : request.headers) {
        qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    qrequest.setSslConfiguration(tls);
    s->open(qrequest);
    handshakeSent = false;
    // The handshake's bytes leave once the connection stands; a later refusal is the server's answer.
    QObject::connect(s, &QWebSocket::bytesWritten, s, [self] { self->handshakeSent = true; }, Qt::SingleShotConnection);
}

void QtWebSocketTask::State::opened() {
    if (phase != Phase::opening) return;
    phase = Phase::open;
    if (handshakeLimit) handshakeLimit->stop();
    // Waiting texts go out before waiting pings, in whatever order the two kinds were requested;
    // within each kind the order is kept.
    auto unsentNow = std::move(unsent);
    auto unpingedNow = std::move(unpinged);
    for (auto& [text, completion] : unsentNow) transmit(std::move(text), std::move(completion));
    for (auto& completion : unpingedNow) transmitPing(std::move(completion));
}

void QtWebSocketTask::State::send(std::string text, SendCompletion completion) {
    if (terminal) return deliver(std::move(completion), std::optional<Error>(*terminal));
    if (phase != Phase::open) {
        unsent.emplace_back(std::move(text), std::move(completion));
        return;
    }
    transmit(std::move(text), std::move(completion));
}

void QtWebSocketTask::State::transmit(std::string text, SendCompletion completion) {
    socket->sendTextMessage(QString::fromStdString(text));
    // The mark is the running byte count at which this message has left the buffer. With 300 bytes
    // written and 50 still buffered it is 350: a report of 20 brings the count to 320 and
    // completes nothing, a further 30 reaches 350 and completes the send.
    qint64 mark = written + socket->bytesToWrite();
    // Nothing is left in the buffer, so no later bytesWritten may come to complete this send.
    if (mark <= written) return deliver(std::move(completion), std::optional<Error>());
    sending.emplace_back(mark, std::move(completion));
}

void QtWebSocketTask::State::progress(qint64 bytes) {
    written += bytes;
    // Marks are queued in sending order, so checking the front is enough; one report can complete
    // several sends.
    while (!sending.empty() && sending.front().first <= written) {
        deliver(std::move(sending.front().second), std::optional<Error>());
        sending.pop_front();
    }
}

void QtWebSocketTask::State::receive(ReceiveCompletion completion) {
    // The inbox comes before the error, so messages that arrived ahead of a failure can still be
    // read. One call takes one message.
    if (!inbox.empty()) {
        deliver(std::move(completion), Result<WebSocketMessage>(std::move(inbox.front())));
        inbox.pop_front();
        return;
    }
    if (terminal) return deliver(std::move(completion), Result<WebSocketMessage>(*terminal));
    receivers.push_back(std::move(completion));
}

void QtWebSocketTask::State::arrived(WebSocketMessage message) {
    if (terminal) return;
    // A message is stored only when nobody waits, and a receiver waits only when nothing is
    // stored, so at most one of the two queues holds entries.
    if (receivers.empty()) {
        inbox.push_back(std::move(message));
        return;
    }
    deliver(std::move(receivers.front()), Result<WebSocketMessage>(std::move(message)));
    receivers.pop_front();
}

void QtWebSocketTask::State::ping(PongCompletion completion) {
    if (terminal) return deliver(std::move(completion), std::optional<Error>(*terminal));
    if (phase != Phase::open) {
        unpinged.push_back(std::move(completion));
        return;
    }
    transmitPing(std::move(completion));
}

void QtWebSocketTask::State::transmitPing(PongCompletion completion) {
    // The counter makes each payload distinct ("1", "2", and so on), which lets pong() tell which
    // ping was answered.
    QByteArray payload = QByteArray::number(++pings);
    socket->ping(payload);
    pinging.emplace_back(payload, std::move(completion));
}

void QtWebSocketTask::State::pong(const QByteArray& payload) {
    // Completes only the ping with the same payload; a pong that matches none, such as an
    // unsolicited one, is ignored.
    for (auto it = pinging.begin(); it != pinging.end(); ++it) {
        if (it->first == payload) {
            deliver(std::move(it->second), std::optional<Error>());
            pinging.erase(it);
            return;
        }
    }
}

void QtWebSocketTask::State::socketFailed(QAbstractSocket::SocketError code) {
    if (terminal || !socket) return;
    // Qt uses ConnectionRefusedError both for a refused TCP connection and for a refused upgrade.
    // If no bytes had left yet, it was the former, and socketError() maps it to a host that cannot
    // be reached.
    if (phase == Phase::opening && code == QAbstractSocket::ConnectionRefusedError && handshakeSent) {
        // The server answered the upgrade with something other than 101.
        end(NetworkError::url(URLError::badServerResponse, socket->errorString().toStdString()));
        return;
    }
    end(QtNetworkSupport::socketError(code, socket->errorString(), certificateRejected));
}

void QtWebSocketTask::State::closed() {
    // With `terminal` already set, this close follows from our own cancel or abort, and only the
    // clean-up below remains. Otherwise the peer closed: code 1001, for example, gives "closed by
    // the server with code 1001", while a normal close adds no code.
    if (!terminal) {
        std::string reason = "closed by the server";
        if (socket && socket->closeCode() != QWebSocketProtocol::CloseCodeNormal) {
            reason += " with code " + std::to_string(static_cast<int>(socket->closeCode()));
        }
        if (phase == Phase::opening) {
            end(NetworkError::url(URLError::networkConnectionLost, reason));
        } else {
            end(NetworkError::posix(ENOTCONN, reason));
        }
    }
    // Qt reports the close before its TLS socket has sent the last bytes (the close frame among
    // them); deleting it at once would drop them.
    if (socket) QTimer::singleShot(1000, socket, [closing = socket] {
        if (closing) closing->deleteLater();
    });
}

void QtWebSocketTask::State::end(const Error& error) {
    if (terminal) return;
    // Set before the socket is touched: abort() may emit `disconnected` at once and so enter
    // closed(), which must find the task already ended.
    terminal = error;
    phase = Phase::ended;
    auto receiversNow = std::move(receivers);
    auto unsentNow = std::move(unsent);
    auto sendingNow = std::move(sending);
    auto unpingedNow = std::move(unpinged);
    auto pingingNow = std::move(pinging);
    for (auto& completion : receiversNow) deliver(std::move(completion), Result<WebSocketMessage>(error));
    for (auto& item : unsentNow) deliver(std::move(item.second), std::optional<Error>(error));
    for (auto& item : sendingNow) deliver(std::move(item.second), std::optional<Error>(error));
    for (auto& completion : unpingedNow) deliver(std::move(completion), std::optional<Error>(error));
    for (auto& item : pingingNow) deliver(std::move(item.second), std::optional<Error>(error));
    if (socket) {
        // Only this task's own limits: the socket's internal timers must keep working for the close.
        for (auto* timer : socket->findChildren<QTimer*>("lumeno.limit")) timer->stop();
        // A cancellation leaves the socket up, because cancel() still has to send a close frame on
        // it. Any other error drops the connection without one.
        if (error.domain() != Error::urlDomain || error.code() != URLError::cancelled) {
            socket->abort();
            socket->deleteLater();
        }
    }
}

void QtWebSocketTask::State::cancel(int closeCode) {
    if (terminal && phase == Phase::ended && !socket) return;
    // Unread messages are discarded, so a receive() after cancelling gets the error and not an old
    // message.
    inbox.clear();
    // Read before end(), which overwrites the phase. On a repeated cancel it is false, so the
    // socket is not closed a second time.
    bool wasOpen = phase == Phase::open || phase == Phase::opening;
    end(NetworkError::cancelled());
    if (!socket || !wasOpen) return;
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(closeCode), QString());
    // A server that never answers the close frame does not keep the socket forever.
    QPointer<QWebSocket> closing = socket;
    // Normally closed() has the socket deleted one second after the disconnect; the timer, bound
    // to the socket, then goes with it and never fires.
    QTimer::singleShot(5000, closing, [closing] {
        if (closing) {
            closing->abort();
            closing->deleteLater();
        }
    });
}

QtWebSocketTask::QtWebSocketTask(std::shared_ptr<NetworkThread> thread, SerialQueueRef callbackQueue,
                                 WebSocketRequest request, std::optional<std::string> caFile)
    : thread_(std::move(thread)), state_(std::make_shared<State>()) {
    // Filled in before the first post; afterwards only tasks on the network thread touch these
    // fields. The CA file is read here, on the thread that creates the task.
    state_->queue = std::move(callbackQueue);
    state_->request = std::move(request);
    state_->tls = QtNetworkSupport::tlsConfiguration(caFile);
    state_->context = thread_->context();
}

QtWebSocketTask::~QtWebSocketTask() {
    // The posted task holds its own reference, as the State must survive this object to close the
    // connection and fail what is pending.
    auto state = state_;
    thread_->post([state] { state->cancel(QWebSocketProtocol::CloseCodeGoingAway); });
}

WebSocketTaskFactory QtWebSocketTask::factory(std::shared_ptr<NetworkThread> thread, SerialQueueRef callbackQueue,
                                              std::optional<std::string> caFile) {
    return [thread, callbackQueue, caFile](const WebSocketRequest& request) -> std::shared_ptr<WebSocketTask> {
        // The new task is idle until its resume() is called; thread and callback queue are shared
        // by the tasks of one factory.
        return std::make_shared<QtWebSocketTask>(thread, callbackQueue, request, caFile);
    };
}

void QtWebSocketTask::resume() {
    auto state = state_;
    thread_->post([state] { state->resume(); });
}

void QtWebSocketTask::send(std::string text, SendCompletion completion) {
    auto state = state_;
    // `mutable` lets the text and the completion be moved on to the State instead of copied.
    thread_->post([state, text = std::move(text), completion = std::move(completion)]() mutable {
        state->send(std::move(text), std::move(completion));
    });
}

void QtWebSocketTask::receive(ReceiveCompletion completion) {
    auto state = state_;
    thread_->post([state, completion = std::move(completion)]() mutable { state->receive(std::move(completion)); });
}

void QtWebSocketTask::sendPing(PongCompletion completion) {
    auto state = state_;
    thread_->post([state, completion = std::move(completion)]() mutable { state->ping(std::move(completion)); });
}

void QtWebSocketTask::cancel(int closeCode) {
    auto state = state_;
    // Returns before anything is cancelled; pending completions receive the error later, on the
    // callback queue.
    thread_->post([state, closeCode] { state->cancel(closeCode); });
}

}  // namespace lumeno
