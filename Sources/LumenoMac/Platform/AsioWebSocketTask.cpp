/*
 * Runs a WebSocket client connection over TLS, with its whole life held in one reference-counted
 * State. The public methods post their work to the loop, except that a send made on the loop's own
 * thread goes straight in. Opening runs as a chain of handlers: resolve, connect, TLS handshake,
 * upgrade, then a read that restarts itself. Sends and pings made earlier wait in queues that are
 * drained once the socket is open. Failures, time-outs and cancels all end in end(), which records
 * the first error and completes whatever is still pending with it.
 */
#include "Platform/AsioWebSocketTask.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <QUrl>

#include "Platform/AsioTls.h"
#include "Service/NetworkError.h"
#include "ThreadQueue.h"

namespace lumeno {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Holds a strong reference to the TLS context. clientContext() itself keeps only a weak one, so a
// factory that holds a Trust keeps the trust store loaded even while it has no socket.
struct AsioWebSocketTask::Trust {
    explicit Trust(const std::optional<std::string>& caFile) : context(AsioTls::clientContext(caFile)) {}
    std::shared_ptr<asio::ssl::context> context;
};

namespace {

// A plain socket on the loop's own executor under TLS. Beast's timed stream and a type-erased
// executor would add their work to every write, one for each microphone buffer, for nothing: the task
// keeps its own time limits.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Stream = websocket::stream<beast::ssl_stream<Socket>>;

// How long a cancelled open socket may wait for the closing handshake before its connection is
// dropped.
constexpr auto closeGrace = std::chrono::seconds(5);
// One masked frame per message: the session's audio messages are a few kilobytes.
constexpr std::size_t writeBufferBytes = 16 * 1024;

// Turns seconds into a timer duration: 30 gives 30 seconds, while 0, a negative number or NaN
// gives about a hundred years. The test is written as !(seconds > 0) because each comparison with
// NaN is false. Values above 1e9 take the same long limit, since a 64-bit count of nanoseconds
// overflows near 9.2e9 seconds.
std::chrono::steady_clock::duration limit(double seconds) {
    // No positive limit means no limit, as with a zero time-out elsewhere.
    if (!(seconds > 0) || seconds > 1e9) return std::chrono::hours(24 * 365 * 100);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Everything below runs on the loop's thread.
struct AsioWebSocketTask::State : std::enable_shared_from_this<State> {
    // Moves only forward: created, opening, open, ended. A socket can go to ended from each of the
    // earlier phases, and nothing leaves ended.
    enum class Phase { created, opening, open, ended };

    // Touches no network; the stream itself is made in resume(), so `socket` stays null for a task
    // that ends before that.
    State(asio::io_context& context, SerialQueueRef callbackQueue, bool callbacksOnLoop, WebSocketRequest socketRequest,
          std::shared_ptr<Trust> tls)
        : queue(std::move(callbackQueue)),
          onLoop(callbacksOnLoop),
          request(std::move(socketRequest)),
          trust(std::move(tls)),
          resolver(context),
          handshakeLimit(context),
          lifeLimit(context),
          closeLimit(context),
          io(context) {}

    SerialQueueRef queue;
    // The callback queue is this loop's own: a completion reached from one of the loop's handlers
    // may run there and then, instead of as one more task after it.
    const bool onLoop;
    WebSocketRequest request;
    // Shared with the other sockets of the same factory.
    std::shared_ptr<Trust> trust;
    tcp::resolver resolver;
    asio::steady_timer handshakeLimit;
    asio::steady_timer lifeLimit;
    asio::steady_timer closeLimit;
    asio::io_context& io;
    // Null until resume() has accepted the URL. Once made it is closed but not reset, because
    // handlers of aborted operations may still be using it.
    std::unique_ptr<Stream> socket;

    Phase phase = Phase::created;
    // Set once, by end(). Handlers test it first: when it is set, the pending completions have
    // already been given their error and the queues are empty.
    std::optional<Error> terminal;
    bool certificateRejected = false;
    // True only during the TLS handshake, so that failure() can tell a refused handshake from a
    // connection lost later.
    bool tlsStarted = false;
    bool upgradeSent = false;

    beast::flat_buffer readBuffer;
    // Messages that came before anyone asked for them. `inbox` and `receivers` are never both
    // filled: each is added to only while the other is empty.
    std::deque<WebSocketMessage> inbox;
    std::deque<ReceiveCompletion> receivers;
    // The front entry is the one being written while `writing` is true. It stays here until the
    // write finishes, so end() can still find its completion.
    std::deque<std::pair<std::string, SendCompletion>> outgoing;
    bool writing = false;
    std::deque<std::string> unsentPings;
    bool pinging = false;
    // Pings whose pong has not come, sent or not, in the order they were asked for.
    std::deque<std::pair<std::string, PongCompletion>> awaitingPongs;
    std::uint64_t pings = 0;

    // Hands the completion to the callback queue. The lambda is mutable so that both captures can
    // be moved out when it runs.
    template <typename Completion, typename Value>
    void deliver(Completion completion, Value value) {
        queue->async([completion = std::move(completion), value = std::move(value)]() mutable {
            completion(std::move(value));
        });
    }
    // Only from the loop's own handlers, never inside a caller's call, and with this state
    // consistent: the completion may call back into the socket.
    template <typename Completion, typename Value>
    void deliverFromHandler(Completion completion, Value value) {
        if (onLoop) {
            completion(std::move(value));
        } else {
            deliver(std::move(completion), std::move(value));
        }
    }

    void resume();
    void send(std::string text, SendCompletion completion);
    void receive(ReceiveCompletion completion);
    void ping(PongCompletion completion);
    void cancel(int closeCode);

    void connected(const std::string& hostHeader, const std::string& target);
    void opened();
    void read();
    void arrived(WebSocketMessage message);
    void pong(beast::string_view payload);
    void writeNext();
    void pingNext();
    Error failure(const error_code& code) const;
    // Ends the socket: every pending operation completes with `error`.
    void end(const Error& error);
    void dropConnection();
};

// Starts the opening once. A second call does nothing, and so does a call after cancel(), because
// the phase is then already ended.
void AsioWebSocketTask::State::resume() {
    if (phase != Phase::created) return;
    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.scheme() != "wss") {
        end(NetworkError::url(URLError::badURL, request.url));
        return;
    }
    phase = Phase::opening;
    // Qt gives an IPv6 literal without its brackets; they go back in the Host header only.
    const std::string bareHost = url.host(QUrl::FullyEncoded).toStdString();
    const int port = url.port(443);
    std::string target = url.path(QUrl::FullyEncoded).toStdString();
    if (target.empty()) target = "/";
    if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toStdString();
    error_code notAddress;
    const auto address = asio::ip::make_address(bareHost, notAddress);
    // For host ::1 and port 8443 this gives [::1]:8443; the default port 443 is left out, so
    // example.com stays as it is.
    const std::string hostHeader = (!notAddress && address.is_v6() ? "[" + bareHost + "]" : bareHost) +
                                   (port == 443 ? std::string() : ":" + std::to_string(port));

    socket = std::make_unique<Stream>(io.get_executor(), *trust->context);
    // Asio lets OpenSSL free a connection's record buffers whenever it goes idle; this one sends a
    // record every buffer, so it would take and free 16 KiB for each, and scatter the heap with them.
    SSL_clear_mode(socket->next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
    auto self = shared_from_this();
    // The callback lives inside the stream, which the state owns. A strong reference here would be
    // a cycle and neither would ever be freed. Beast calls it from within a read, so pongs are
    // noticed only while a read is running.
    socket->control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        if (auto state = weak.lock()) state->pong(payload);
    });
    // Sends each message as a single frame instead of splitting it at the write buffer's size.
    socket->auto_fragment(false);
    socket->write_buffer_bytes(writeBufferBytes);
    // The erase comes before the loop, so a User-Agent among the request's own headers survives.
    // set() replaces, so when a name is repeated the last value wins.
    socket->set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& upgrade) {
        upgrade.erase(beast::http::field::user_agent);
        for (const auto& [name, value] : headers) upgrade.set(name, value);
    }));

    // Must be in place before the TLS handshake starts. The flag is raised before that handshake
    // fails, so failure() can report an untrusted certificate. The reference is weak for the same
    // reason as in the control callback.
    AsioTls::expectHost(socket->next_layer(), bareHost, [weak = weak_from_this()] {
        if (auto state = weak.lock()) state->certificateRejected = true;
    });

    // One limit for the whole opening: lookup, connect, TLS and upgrade together.
    handshakeLimit.expires_after(limit(request.timeout));
    handshakeLimit.async_wait([self](const error_code& code) {
        // Cancelling a timer cannot recall a handler that is already queued with success, so the
        // phase is tested as well; otherwise a socket that opened at the last moment could be
        // ended.
        if (!code && self->phase == Phase::opening) self->end(NetworkError::url(URLError::timedOut));
    });
    // Counts from resume(), not from the moment the socket opens, and keeps running while it is
    // open.
    lifeLimit.expires_after(limit(request.resourceTimeout));
    lifeLimit.async_wait([self](const error_code& code) {
        if (!code) self->end(NetworkError::url(URLError::timedOut));
    });

    resolver.async_resolve(bareHost, std::to_string(port),
                           [self, hostHeader, target](const error_code& code, const tcp::resolver::results_type& found) {
                               // A lookup may succeed just after the socket has ended. Going on
                               // would make async_connect open the closed socket again.
                               if (self->terminal) return;
                               if (code) return self->end(self->failure(code));
                               asio::async_connect(beast::get_lowest_layer(*self->socket), found,
                                                   [self, hostHeader, target](const error_code& connectCode,
                                                                              const tcp::endpoint&) {
                                                       if (self->terminal) return;
                                                       if (connectCode) return self->end(self->failure(connectCode));
                                                       self->connected(hostHeader, target);
                                                   });
                           });
}

void AsioWebSocketTask::State::connected(const std::string& hostHeader, const std::string& target) {
    error_code ignored;
    // Small frames leave at once instead of being held back to be joined with later ones. Failing
    // to set this does not stop the connection.
    beast::get_lowest_layer(*socket).set_option(tcp::no_delay(true), ignored);
    tlsStarted = true;
    auto self = shared_from_this();
    socket->next_layer().async_handshake(asio::ssl::stream_base::client, [self, hostHeader, target](const error_code& code) {
        if (self->terminal) return;
        if (code) return self->end(self->failure(code));
        self->tlsStarted = false;
        self->upgradeSent = true;
        self->socket->async_handshake(hostHeader, target, [self](const error_code& upgradeCode) {
            if (self->terminal) return;
            if (upgradeCode) return self->end(self->failure(upgradeCode));
            self->opened();
        });
    });
}

// The phase has to change first: writeNext() and pingNext() do nothing unless it is open. They
// then start on whatever was queued during the opening.
void AsioWebSocketTask::State::opened() {
    phase = Phase::open;
    upgradeSent = false;
    handshakeLimit.cancel();
    read();
    writeNext();
    pingNext();
}

// Keeps one read running for as long as the socket lives, whether or not anyone is receiving.
// Beast handles pings, pongs and the close frame inside it.
void AsioWebSocketTask::State::read() {
    auto self = shared_from_this();
    socket->async_read(readBuffer, [self](const error_code& code, std::size_t) {
        if (self->terminal) return;
        if (code) return self->end(self->failure(code));
        WebSocketMessage message{self->socket->got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
                                 beast::buffers_to_string(self->readBuffer.data())};
        // The message has been copied out; without this the next one would be appended to it in
        // the buffer.
        self->readBuffer.consume(self->readBuffer.size());
        self->arrived(std::move(message));
        self->read();
    });
}

// May run inside the caller's own call, so a failure goes through deliver() and not
// deliverFromHandler().
void AsioWebSocketTask::State::send(std::string text, SendCompletion completion) {
    if (terminal) return deliver(std::move(completion), std::optional<Error>(*terminal));
    outgoing.emplace_back(std::move(text), std::move(completion));
    if (phase == Phase::open) writeNext();
}

// Beast allows one write at a time, which `writing` enforces. Only the text is moved out of the
// front entry; its completion stays for the handler or for end().
void AsioWebSocketTask::State::writeNext() {
    if (writing || outgoing.empty() || phase != Phase::open) return;
    writing = true;
    // The text stays with the write until it has finished, even when the socket ends under it.
    auto text = std::make_shared<std::string>(std::move(outgoing.front().first));
    socket->text(true);
    auto self = shared_from_this();
    socket->async_write(asio::buffer(*text), [self, text](const error_code& code, std::size_t) {
        self->writing = false;
        // Has to come before the queue is touched: end() has emptied `outgoing`, so there is no
        // front entry left.
        if (self->terminal) return;
        if (code) return self->end(self->failure(code));
        auto completion = std::move(self->outgoing.front().second);
        self->outgoing.pop_front();
        // The entry is gone and `writing` is false by now, so the completion may send again at
        // once. That call starts the next write and the writeNext() below then finds nothing to
        // do.
        self->deliverFromHandler(std::move(completion), std::optional<Error>());
        self->writeNext();
    });
}

// Messages that arrived before a failure are handed out first, and the error follows once the
// inbox is empty. From then on each call gets that same error.
void AsioWebSocketTask::State::receive(ReceiveCompletion completion) {
    if (!inbox.empty()) {
        deliver(std::move(completion), Result<WebSocketMessage>(std::move(inbox.front())));
        inbox.pop_front();
        return;
    }
    if (terminal) return deliver(std::move(completion), Result<WebSocketMessage>(*terminal));
    receivers.push_back(std::move(completion));
}

void AsioWebSocketTask::State::arrived(WebSocketMessage message) {
    if (receivers.empty()) {
        inbox.push_back(std::move(message));
        return;
    }
    deliver(std::move(receivers.front()), Result<WebSocketMessage>(std::move(message)));
    receivers.pop_front();
}

// Payloads are a running count, "1", "2" and so on, unique within this socket so that a pong can
// be matched to its ping. The completion is registered before the frame is sent, so the pong
// cannot come too early.
void AsioWebSocketTask::State::ping(PongCompletion completion) {
    if (terminal) return deliver(std::move(completion), std::optional<Error>(*terminal));
    std::string payload = std::to_string(++pings);
    unsentPings.push_back(payload);
    awaitingPongs.emplace_back(std::move(payload), std::move(completion));
    if (phase == Phase::open) pingNext();
}

void AsioWebSocketTask::State::pingNext() {
    // One control frame at a time.
    if (pinging || unsentPings.empty() || phase != Phase::open) return;
    pinging = true;
    const websocket::ping_data payload(unsentPings.front());
    unsentPings.pop_front();
    auto self = shared_from_this();
    socket->async_ping(payload, [self](const error_code& code) {
        self->pinging = false;
        if (self->terminal) return;
        if (code) return self->end(self->failure(code));
        self->pingNext();
    });
}

// Completes the one ping with this payload and leaves the others waiting. A pong that matches
// none, such as one the server sends unasked, is ignored.
void AsioWebSocketTask::State::pong(beast::string_view payload) {
    if (terminal) return;
    for (auto it = awaitingPongs.begin(); it != awaitingPongs.end(); ++it) {
        if (it->first == payload) {
            deliver(std::move(it->second), std::optional<Error>());
            awaitingPongs.erase(it);
            return;
        }
    }
}

// Reads the phase and the flags as they were when the operation failed, so it must run before
// end() changes the phase. The order of the tests matters: narrow cases come before the wider
// categories that contain them.
Error AsioWebSocketTask::State::failure(const error_code& code) const {
    const std::string reason = code.message();
    if (code == websocket::error::closed) {
        std::string text = "closed by the server";
        const auto closeCode = socket ? static_cast<int>(socket->reason().code) : 0;
        // Code 1011 gives "closed by the server with code 1011"; a normal close, or one without a
        // code, adds nothing.
        if (closeCode != 0 && closeCode != websocket::close_code::normal) text += " with code " + std::to_string(closeCode);
        if (phase == Phase::opening) return NetworkError::url(URLError::networkConnectionLost, text);
        return NetworkError::posix(ENOTCONN, text);
    }
    if (code.category() == asio::error::get_ssl_category() || code == asio::ssl::error::stream_truncated) {
        if (tlsStarted || certificateRejected) {
            return NetworkError::url(certificateRejected ? URLError::serverCertificateUntrusted
                                                         : URLError::secureConnectionFailed,
                                     reason);
        }
        return NetworkError::url(URLError::networkConnectionLost, reason);
    }
    if (code.category() == asio::error::get_netdb_category() || code.category() == asio::error::get_addrinfo_category()) {
        return NetworkError::url(URLError::cannotFindHost, reason);
    }
    if (code == asio::error::connection_refused) return NetworkError::url(URLError::cannotConnectToHost, reason);
    if (code == asio::error::timed_out) return NetworkError::url(URLError::timedOut, reason);
    // Tested ahead of the upgrade check below, so a server that hangs up in the middle of the
    // upgrade counts as a lost connection and not as a bad response.
    if (code == asio::error::eof || code == asio::error::connection_reset || code == asio::error::broken_pipe ||
        code == asio::error::connection_aborted || code == asio::error::not_connected ||
        code == beast::http::error::end_of_stream) {
        return NetworkError::url(URLError::networkConnectionLost, reason);
    }
    // The server answered the upgrade with something other than 101, or spoke something other than
    // WebSocket.
    if (upgradeSent || code.category() == error_code(websocket::error::closed).category() ||
        code.category() == error_code(beast::http::error::end_of_stream).category()) {
        return NetworkError::url(URLError::badServerResponse, reason);
    }
    // Other system errors keep their number, for example EHOSTUNREACH for a host without a route.
    if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category()) {
        return NetworkError::posix(code.value(), reason);
    }
    return NetworkError::url(URLError::networkConnectionLost, reason);
}

// Only the first call counts, so a late time-out or an aborted read cannot replace the original
// error. Unread messages stay in the inbox for receive().
void AsioWebSocketTask::State::end(const Error& error) {
    if (terminal) return;
    terminal = error;
    const bool wasOpen = phase == Phase::open;
    phase = Phase::ended;
    handshakeLimit.cancel();
    lifeLimit.cancel();
    // The queues are emptied before the first completion is handed over, so each completion is
    // delivered once.
    auto receiversNow = std::move(receivers);
    auto outgoingNow = std::move(outgoing);
    auto pongsNow = std::move(awaitingPongs);
    unsentPings.clear();
    for (auto& completion : receiversNow) deliver(std::move(completion), Result<WebSocketMessage>(error));
    for (auto& item : outgoingNow) deliver(std::move(item.second), std::optional<Error>(error));
    for (auto& item : pongsNow) deliver(std::move(item.second), std::optional<Error>(error));
    // A cancel closes an open socket politely itself.
    const bool cancelled = error.domain() == Error::urlDomain && error.code() == URLError::cancelled;
    if (!cancelled || !wasOpen) dropConnection();
}

// May run more than once for a socket, for instance after both the close and its time limit:
// errors from a connection already closed are ignored. Cancelling `closeLimit` also lets its
// handler release the state.
void AsioWebSocketTask::State::dropConnection() {
    resolver.cancel();
    closeLimit.cancel();
    if (!socket) return;
    error_code ignored;
    beast::get_lowest_layer(*socket).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*socket).close(ignored);
}

// Unlike a failure, a cancel also throws away messages not yet received, even when the socket had
// ended before.
void AsioWebSocketTask::State::cancel(int closeCode) {
    inbox.clear();
    // Read before end(), which sets the phase to ended. A second cancel therefore finds it not
    // open and does not start another close.
    const bool wasOpen = phase == Phase::open;
    end(NetworkError::cancelled());
    if (!wasOpen) return;
    auto self = shared_from_this();
    // A server that never answers the close frame does not keep the socket.
    closeLimit.expires_after(closeGrace);
    closeLimit.async_wait([self](const error_code& code) {
        if (!code) self->dropConnection();
    });
    socket->async_close(websocket::close_reason(static_cast<std::uint16_t>(closeCode)), [self](const error_code&) {
        self->dropConnection();
    });
}

AsioWebSocketTask::AsioWebSocketTask(std::shared_ptr<ThreadQueue> loop, SerialQueueRef callbackQueue,
                                     WebSocketRequest request, std::optional<std::string> caFile)
    : AsioWebSocketTask(std::move(loop), std::move(callbackQueue), std::move(request),
                        std::make_shared<Trust>(caFile)) {}

// `state_` reads `loop_`, as the parameter has been moved from, so `loop_` must be declared first.
// `callbackQueue` is copied because the comparison beside it reads it too, and the order in which
// arguments are evaluated is not fixed.
AsioWebSocketTask::AsioWebSocketTask(std::shared_ptr<ThreadQueue> loop, SerialQueueRef callbackQueue,
                                     WebSocketRequest request, std::shared_ptr<Trust> trust)
    : loop_(std::move(loop)),
      state_(std::make_shared<State>(loop_->context(), callbackQueue,
                                     static_cast<SerialQueue*>(loop_.get()) == callbackQueue.get(), std::move(request),
                                     std::move(trust))) {}

// The posted call holds the state, so pending completions still get the cancelled error after the
// task is gone. On a socket that has already ended it only clears the inbox.
AsioWebSocketTask::~AsioWebSocketTask() {
    asio::post(loop_->context(), [state = state_] { state->cancel(websocket::close_code::going_away); });
}

// Loads the trust once, here, and passes it to each socket the returned function makes. That
// function also keeps the loop and the callback queue alive.
WebSocketTaskFactory AsioWebSocketTask::factory(std::shared_ptr<ThreadQueue> loop, SerialQueueRef callbackQueue,
                                                std::optional<std::string> caFile) {
    auto trust = std::make_shared<Trust>(caFile);
    return [loop, callbackQueue, trust](const WebSocketRequest& request) -> std::shared_ptr<WebSocketTask> {
        return std::shared_ptr<AsioWebSocketTask>(new AsioWebSocketTask(loop, callbackQueue, request, trust));
    };
}

void AsioWebSocketTask::resume() {
    asio::post(loop_->context(), [state = state_] { state->resume(); });
}

void AsioWebSocketTask::send(std::string text, SendCompletion completion) {
    // The session sends from the loop's own thread: no hop for every frame. What was posted before
    // (opening, a cancel) may still run after; the state queues or fails the frame either way.
    if (loop_->isCurrent()) return state_->send(std::move(text), std::move(completion));
    asio::post(loop_->context(), [state = state_, text = std::move(text), completion = std::move(completion)]() mutable {
        state->send(std::move(text), std::move(completion));
    });
}

void AsioWebSocketTask::receive(ReceiveCompletion completion) {
    asio::post(loop_->context(),
               [state = state_, completion = std::move(completion)]() mutable { state->receive(std::move(completion)); });
}

void AsioWebSocketTask::sendPing(PongCompletion completion) {
    asio::post(loop_->context(),
               [state = state_, completion = std::move(completion)]() mutable { state->ping(std::move(completion)); });
}

void AsioWebSocketTask::cancel(int closeCode) {
    asio::post(loop_->context(), [state = state_, closeCode] { state->cancel(closeCode); });
}

}  // namespace lumeno
