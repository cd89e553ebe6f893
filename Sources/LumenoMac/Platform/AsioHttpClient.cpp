/*
 * Sends HTTP/1.1 requests over plain TCP or TLS on an event loop and hands each outcome to a
 * callback queue once. An Exchange carries one request's state and a Connection one socket. Shared
 * takes an exchange through start, begin, open or a kept connection, write, readHeader, readBody
 * and answered, the network steps continuing from each other's handlers. Errors pass through
 * fail(), which may try once more, and end() closes the exchange. Sockets, timers and kept
 * connections belong to the loop; calls from elsewhere settle the outcome under an atomic flag and
 * post the rest to the loop.
 */
#include "Platform/AsioHttpClient.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <QUrl>

#include "Platform/AsioTls.h"
#include "Service/NetworkError.h"
#include "ThreadQueue.h"

namespace lumeno {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bounds idle connections only: those carrying an exchange are not counted, and a fifth one coming
// back idle is closed by keep().
constexpr std::size_t keptPerOrigin = 4;
constexpr int redirectsAtMost = 20;
constexpr std::size_t headerBytesAtMost = 64 * 1024;
constexpr std::size_t chunkBytes = 64 * 1024;

// The negated comparison also catches NaN. A hundred years is about 3.2e18 nanoseconds, below the
// 9.2e18 that a signed 64-bit count holds, so adding it to the current time does not overflow; the
// bound of 1e9 seconds keeps the cast below in range as well.
std::chrono::steady_clock::duration limit(double seconds) {
    // No positive limit means no limit, as with a zero time-out elsewhere.
    if (!(seconds > 0) || seconds > 1e9) return std::chrono::hours(24 * 365 * 100);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

struct Origin {
    bool tls = true;
    std::string host;  // without the brackets of an IPv6 literal
    int port = 443;

    std::string key() const { return (tls ? "https://" : "http://") + host + ":" + std::to_string(port); }
    // Brackets go around an IPv6 address only, and a scheme's default port is left out: over TLS,
    // "::1" with port 8443 gives "[::1]:8443", and "example.com" with port 443 gives
    // "example.com".
    std::string hostHeader() const {
        error_code notAddress;
        const auto address = asio::ip::make_address(host, notAddress);
        return (!notAddress && address.is_v6() ? "[" + host + "]" : host) +
               (port == (tls ? 443 : 80) ? std::string() : ":" + std::to_string(port));
    }
};

std::optional<Origin> originOf(const QUrl& url) {
    if (url.scheme() != "https" && url.scheme() != "http") return std::nullopt;
    Origin origin;
    origin.tls = url.scheme() == "https";
    origin.host = url.host(QUrl::FullyEncoded).toStdString();
    origin.port = url.port(origin.tls ? 443 : 80);
    return origin;
}

std::string targetOf(const QUrl& url) {
    std::string target = url.path(QUrl::FullyEncoded).toStdString();
    if (target.empty()) target = "/";
    if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toStdString();
    return target;
}

// One connection to one origin, over TLS or not; used by one exchange at a time. The handler of every
// operation on it holds it (`held`): a stream must outlive what is pending on it, also when the
// exchange ends meanwhile.
struct Connection {
    // Exactly one of the two streams is made here, and which one never changes; lowest(), with()
    // and connected() tell TLS from plain by whether `secure` is set.
    Connection(asio::io_context& io, asio::ssl::context& context, const Origin& to) : key(to.key()), expiry(io) {
        if (to.tls) {
            secure = std::make_unique<AsioTls::Stream>(io, context);
        } else {
            plain = std::make_unique<beast::tcp_stream>(io);
        }
    }

    beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
    // The two stream types have no common base class, so callers pass a generic lambda that is
    // instantiated for both.
    template <typename Operation>
    void with(Operation&& operation) {
        if (secure) {
            operation(*secure);
        } else {
            operation(*plain);
        }
    }
    // Operations still pending complete with an error after this, so their handlers run later.
    // Closing a closed socket does nothing, so callers need not check first.
    void close() {
        error_code ignored;
        lowest().socket().close(ignored);
    }
    // Whether a kept connection can carry another request: open, and nothing (an end, an alert, stray
    // bytes) waiting on it.
    bool quiet() {
        auto& socket = lowest().socket();
        // Bytes left in the buffer were read past the end of the last answer and would be taken
        // for the start of the next one.
        if (!socket.is_open() || buffer.size() > 0) return false;
        pollfd check{socket.native_handle(), POLLIN, 0};
        // With a zero time-out poll does not wait. It returns 0 only when nothing is ready; input,
        // a hang-up or an error gives 1 and a failed poll gives -1, and both count as not quiet.
        return ::poll(&check, 1, 0) == 0;
    }

    const std::string key;
    std::unique_ptr<AsioTls::Stream> secure;
    std::unique_ptr<beast::tcp_stream> plain;
    // Belongs to the connection, not to the exchange, because a read may bring in more bytes than
    // the parser uses; the next read must begin with those.
    beast::flat_buffer buffer;
    std::chrono::steady_clock::time_point keptSince;
    asio::steady_timer expiry;
};

// One request from start to its single completion.
struct Exchange {
    Exchange(asio::io_context& io, SerialQueueRef queue, HttpClient::Request what, HttpClient::Completion done)
        : callbackQueue(std::move(queue)), completion(std::move(done)), request(std::move(what)), idle(io), total(io) {}

    // A body file that was made but not handed over is removed with the exchange.
    ~Exchange() {
        // abort() normally has done both steps already and cleared the fields; this covers an
        // exchange that is dropped without it.
        if (fd >= 0) ::close(fd);
        if (fileMade && !fileDelivered) ::unlink(request.bodyFile->c_str());
    }

    // Any thread; the first outcome wins.
    bool finish(Result<HttpClient::Response> result) {
        // The atomic swap lets one caller through, so a cancel on one thread and an answer on the
        // loop cannot both complete. The return value tells the caller whether its outcome was the
        // one that counted.
        if (finished.exchange(true)) return false;
        HttpClient::Completion done;
        {
            std::lock_guard lock(mutex);
            done = std::move(completion);
        }
        // The completion runs on the callback queue, not inside this call, so it cannot re-enter
        // the client while a step is under way.
        callbackQueue->async(
            [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        return true;
    }

    const SerialQueueRef callbackQueue;
    std::atomic<bool> finished{false};
    std::mutex mutex;
    HttpClient::Completion completion;

    // Loop only.
    HttpClient::Request request;
    QUrl url;
    Origin origin;
    asio::steady_timer idle;
    asio::steady_timer total;
    std::shared_ptr<Connection> connection;
    // This flag, `retried` and `answering` decide in fail() whether a lost connection earns a
    // second try.
    bool reused = false;
    bool retried = false;
    // This flag and `certificateRejected` do not steer the exchange; failure() reads them to
    // choose between the TLS errors.
    bool handshaking = false;
    bool certificateRejected = false;
    bool answering = false;
    int redirects = 0;
    http::request<http::string_body> message;
    std::optional<http::request_serializer<http::string_body>> serializer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::vector<char> chunk;
    std::string body;
    // Where take() puts the bytes. It is decided per answer, while `fileMade` and `fileDelivered`
    // say who must remove the file: the exchange, from making it until it is handed over.
    bool toFile = false;
    int fd = -1;
    bool fileMade = false;
    bool fileDelivered = false;
    // Body bytes of the current answer after the parser has removed any chunked framing; compared
    // with the request's maximum and set back to zero for a redirect.
    std::uint64_t received = 0;
};

// What a peer that simply dropped the connection looks like, depending on whether a write, a plain
// read, a TLS read or the HTTP parser notices first.
bool isTransient(const error_code& code) {
    return code == asio::error::eof || code == asio::error::connection_reset || code == asio::error::broken_pipe ||
           code == asio::error::connection_aborted || code == asio::ssl::error::stream_truncated ||
           code == http::error::end_of_stream;
}

}  // namespace

// The part that may outlive the client: handlers of exchanges hold it by shared pointer, so work
// still pending on the loop finds its state after the client is destroyed.
struct AsioHttpClient::Shared : std::enable_shared_from_this<AsioHttpClient::Shared> {
    Shared(asio::io_context& context, SerialQueueRef queue, std::shared_ptr<asio::ssl::context> trust,
           std::chrono::steady_clock::duration keep)
        : io(context), callbackQueue(std::move(queue)), tls(std::move(trust)), keptFor(keep) {}

    asio::io_context& io;
    const SerialQueueRef callbackQueue;
    const std::shared_ptr<asio::ssl::context> tls;
    const std::chrono::steady_clock::duration keptFor;
    std::mutex mutex;
    // Guarded by the mutex, because send() and the destructor change it from the caller's thread
    // while forget() runs on the loop. It lets the destructor find what it has to cancel.
    std::set<std::shared_ptr<Exchange>> running;
    // Loop only.
    std::multimap<std::string, std::shared_ptr<Connection>> kept;
    // Set once, by closeAll(). After that start() refuses exchanges and keep() closes connections
    // instead of storing them.
    bool closed = false;

    void forget(const std::shared_ptr<Exchange>& exchange) {
        std::lock_guard lock(mutex);
        running.erase(exchange);
    }

    void start(const std::shared_ptr<Exchange>& exchange);
    void begin(const std::shared_ptr<Exchange>& exchange);
    void open(const std::shared_ptr<Exchange>& exchange);
    void connected(const std::shared_ptr<Exchange>& exchange);
    void write(const std::shared_ptr<Exchange>& exchange);
    void readHeader(const std::shared_ptr<Exchange>& exchange);
    void readBody(const std::shared_ptr<Exchange>& exchange);
    bool take(const std::shared_ptr<Exchange>& exchange, std::size_t count);
    void answered(const std::shared_ptr<Exchange>& exchange);
    void fail(const std::shared_ptr<Exchange>& exchange, const error_code& code);
    void end(const std::shared_ptr<Exchange>& exchange, Result<HttpClient::Response> result);
    void abort(const std::shared_ptr<Exchange>& exchange);
    void touch(const std::shared_ptr<Exchange>& exchange);
    void keep(std::shared_ptr<Connection> connection);
    void letGo(const std::shared_ptr<Connection>& connection);
    std::shared_ptr<Connection> reuse(const std::string& key);
    void closeAll();
    Error failure(const Exchange& exchange, const error_code& code) const;
};

namespace {

class Task final : public HttpTask {
public:
    Task(std::weak_ptr<Exchange> exchange, std::weak_ptr<AsioHttpClient::Shared> shared,
         std::weak_ptr<ThreadQueue> loop)
        : exchange_(std::move(exchange)), shared_(std::move(shared)), loop_(std::move(loop)) {}

    // The outcome is settled at once on the caller's thread, but sockets and timers may only be
    // touched on the loop, so the clean-up is posted there. With weak pointers, a task held for
    // long keeps neither the exchange nor the client's state alive, and cancelling a finished
    // request does nothing.
    void cancel() override {
        auto exchange = exchange_.lock();
        if (!exchange || !exchange->finish(NetworkError::cancelled())) return;
        auto loop = loop_.lock();
        if (!loop) return;
        asio::post(loop->context(), [exchange, weak = shared_] {
            if (auto shared = weak.lock()) shared->abort(exchange);
        });
    }

private:
    std::weak_ptr<Exchange> exchange_;
    std::weak_ptr<AsioHttpClient::Shared> shared_;
    std::weak_ptr<ThreadQueue> loop_;
};

}  // namespace

AsioHttpClient::AsioHttpClient(std::shared_ptr<ThreadQueue> loop, SerialQueueRef callbackQueue,
                               Configuration configuration)
    : loop_(std::move(loop)),
      shared_(std::make_shared<Shared>(loop_->context(), std::move(callbackQueue),
                                       AsioTls::clientContext(configuration.caFile), configuration.keptFor)) {}

AsioHttpClient::~AsioHttpClient() {
    std::set<std::shared_ptr<Exchange>> running;
    {
        std::lock_guard lock(shared_->mutex);
        // Taking the whole set out keeps the lock short and leaves this thread its own list to
        // walk; forget() on the loop then finds nothing to erase, which is fine.
        running.swap(shared_->running);
    }
    for (const auto& exchange : running) exchange->finish(NetworkError::cancelled());
    // The lambda owns the shared state and the exchanges until the loop has closed their sockets.
    // Handlers that complete after that see `finished` and stop.
    asio::post(loop_->context(), [shared = shared_, running] {
        for (const auto& exchange : running) shared->abort(exchange);
        shared->closeAll();
    });
}

std::shared_ptr<HttpTask> AsioHttpClient::send(HttpClient::Request request, Completion completion) {
    auto exchange =
        std::make_shared<Exchange>(loop_->context(), shared_->callbackQueue, std::move(request), std::move(completion));
    {
        std::lock_guard lock(shared_->mutex);
        // Registered before the start is posted, so a destructor that runs before the loop gets to
        // it still completes the request as cancelled.
        shared_->running.insert(exchange);
    }
    asio::post(loop_->context(), [shared = shared_, exchange] { shared->start(exchange); });
    return std::make_shared<Task>(exchange, shared_, loop_);
}

void AsioHttpClient::Shared::start(const std::shared_ptr<Exchange>& exchange) {
    // A cancel can come before the loop gets here. end() is still called, although its result then
    // loses to the first one, because it also takes the exchange out of the running set.
    if (exchange->finished || closed) {
        end(exchange, NetworkError::cancelled());
        return;
    }
    const auto& request = exchange->request;
    exchange->url = QUrl(QString::fromStdString(request.url), QUrl::StrictMode);
    const auto& url = exchange->url;
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
        end(exchange, NetworkError::url(URLError::badURL, request.url));
        return;
    }
    auto origin = originOf(url);
    if (!origin) {
        end(exchange, NetworkError::url(URLError::unsupportedURL, request.url));
        return;
    }
    exchange->origin = *origin;
    auto self = shared_from_this();
    // Started once per request and not restarted by touch(), so it spans name lookup, a second try
    // and every redirect together.
    exchange->total.expires_after(limit(request.totalTimeout));
    exchange->total.async_wait([self, exchange](const error_code& code) {
        if (!code) self->end(exchange, NetworkError::url(URLError::timedOut));
    });
    begin(exchange);
}

// The request as it goes out to the exchange's current URL, on a kept connection when there is one.
void AsioHttpClient::Shared::begin(const std::shared_ptr<Exchange>& exchange) {
    const auto& request = exchange->request;
    auto& message = exchange->message;
    // The serializer refers to the message, so it must go before the message is replaced.
    exchange->serializer.reset();
    message = {};
    message.version(11);
    message.method_string(request.method);
    message.target(targetOf(exchange->url));
    message.set(http::field::host, exchange->origin.hostHeader());
    // insert() adds a field even when the name is already there, so repeated header names all go
    // out.
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    if (request.body) {
        message.body() = *request.body;
        message.prepare_payload();
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // These methods normally carry a body; an explicit zero tells the server that none
        // follows.
        message.set(http::field::content_length, "0");
    }
    touch(exchange);
    // A reused connection is already connected and, over TLS, past its handshake, so the exchange
    // goes straight to writing.
    exchange->connection = reuse(exchange->origin.key());
    exchange->reused = exchange->connection != nullptr;
    if (exchange->reused) {
        write(exchange);
    } else {
        open(exchange);
    }
}

// Makes a new connection, for begin() when none is kept and for the second try in fail(). Clearing
// `reused` makes a further loss final.
void AsioHttpClient::Shared::open(const std::shared_ptr<Exchange>& exchange) {
    exchange->connection = std::make_shared<Connection>(io, *tls, exchange->origin);
    exchange->reused = false;
    auto self = shared_from_this();
    auto connect = [self, exchange](const tcp::resolver::results_type& found) {
        exchange->connection->lowest().async_connect(
            found, [self, exchange, held = exchange->connection](const error_code& code, const tcp::endpoint&) {
                // Handlers look at `finished` before anything else: abort() resets
                // exchange->connection, and it runs only after the outcome is settled, so an
                // unfinished exchange still has its connection. The error code is then most likely
                // just the echo of the closed socket.
                if (exchange->finished) return self->end(exchange, NetworkError::cancelled());
                if (code) return self->fail(exchange, code);
                self->connected(exchange);
            });
    };
    const auto& origin = exchange->origin;
    error_code notAddress;
    const auto address = asio::ip::make_address(origin.host, notAddress);
    if (!notAddress) {
        // An address needs no resolver (and no wake-up of the resolver's thread).
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(origin.port));
        // Wrapped as a one-entry result list so that addresses and resolved names share the same
        // connect step, which tries the entries in turn.
        connect(tcp::resolver::results_type::create(endpoint, origin.host, std::to_string(origin.port)));
        return;
    }
    // Captured by its own handler, since destroying the resolver would cancel the lookup.
    auto resolver = std::make_shared<tcp::resolver>(io);
    resolver->async_resolve(
        origin.host, std::to_string(origin.port),
        [self, exchange, resolver, connect](const error_code& code, const tcp::resolver::results_type& found) {
            if (exchange->finished) return self->end(exchange, NetworkError::cancelled());
            if (code) return self->fail(exchange, code);
            self->touch(exchange);
            connect(found);
        });
}

void AsioHttpClient::Shared::connected(const std::shared_ptr<Exchange>& exchange) {
    touch(exchange);
    auto& connection = *exchange->connection;
    error_code ignored;
    // Sends small writes at once instead of waiting to gather more. It is only an optimization, so
    // a failure is ignored.
    connection.lowest().socket().set_option(tcp::no_delay(true), ignored);
    if (!connection.secure) return write(exchange);
    // The callback is stored with the TLS stream, which the exchange owns through its connection;
    // a strong pointer here would form a cycle and keep both alive.
    AsioTls::expectHost(*connection.secure, exchange->origin.host, [weak = std::weak_ptr<Exchange>(exchange)] {
        if (auto rejected = weak.lock()) rejected->certificateRejected = true;
    });
    // Stays true when the handshake fails, so failure() can report a secure connection that was
    // never set up rather than one that was lost.
    exchange->handshaking = true;
    auto self = shared_from_this();
    connection.secure->async_handshake(asio::ssl::stream_base::client,
                                       [self, exchange, held = exchange->connection](const error_code& code) {
                                           if (exchange->finished)
                                               return self->end(exchange, NetworkError::cancelled());
                                           if (code) return self->fail(exchange, code);
                                           exchange->handshaking = false;
                                           self->touch(exchange);
                                           self->write(exchange);
                                       });
}

// In pieces, so that a long body going out slowly is activity, not idleness.
void AsioHttpClient::Shared::write(const std::shared_ptr<Exchange>& exchange) {
    // The serializer remembers how much has gone out, and write() comes back here after each piece
    // until it is done. After a reset it starts from the first byte, which the second try needs.
    if (!exchange->serializer) exchange->serializer.emplace(exchange->message);
    if (exchange->serializer->is_done()) {
        exchange->serializer.reset();
        return readHeader(exchange);
    }
    auto self = shared_from_this();
    exchange->connection->with([&](auto& stream) {
        http::async_write_some(stream, *exchange->serializer,
                               [self, exchange, held = exchange->connection](const error_code& code, std::size_t) {
                                   if (exchange->finished) return self->end(exchange, NetworkError::cancelled());
                                   if (code) return self->fail(exchange, code);
                                   self->touch(exchange);
                                   self->write(exchange);
                               });
    });
}

void AsioHttpClient::Shared::readHeader(const std::shared_ptr<Exchange>& exchange) {
    // A parser handles one message only, so each answer, also after a redirect, gets a new one.
    exchange->parser.emplace();
    exchange->parser->header_limit(headerBytesAtMost);
    // The limit is the request's own, counted as the body arrives.
    exchange->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may declare a length but sends no body; without this the parser would wait
    // for bytes that never come.
    if (exchange->message.method() == http::verb::head) exchange->parser->skip(true);
    auto self = shared_from_this();
    auto& connection = *exchange->connection;
    connection.with([&](auto& stream) {
        http::async_read_header(stream, connection.buffer, *exchange->parser,
                                [self, exchange, held = exchange->connection](const error_code& code, std::size_t) {
                                    if (exchange->finished) return self->end(exchange, NetworkError::cancelled());
                                    if (code) return self->fail(exchange, code);
                                    self->touch(exchange);
                                    // From here on the server has clearly taken the request, so
                                    // fail() no longer sends it again.
                                    exchange->answering = true;
                                    self->readBody(exchange);
                                });
    });
}

// Takes `count` bytes of the chunk: into the body file, or the body; false when the exchange has failed.
bool AsioHttpClient::Shared::take(const std::shared_ptr<Exchange>& exchange, std::size_t count) {
    const auto limitBytes = exchange->request.maximumBodySize;
    exchange->received += count;
    // Checked before the chunk is stored. With a maximum of 100000 and two full chunks of 65536,
    // the first is stored and the second brings the total to 131072, which ends the exchange. On
    // false, end() has already run and the caller must only return.
    if (limitBytes && exchange->received > *limitBytes) {
        end(exchange, NetworkError::url(URLError::dataLengthExceedsMaximum));
        return false;
    }
    if (!exchange->toFile) {
        exchange->body.append(exchange->chunk.data(), count);
        return true;
    }
    // One write may take fewer bytes than asked or be interrupted by a signal, so it goes on from
    // `written` until the whole chunk is in the file.
    for (std::size_t written = 0; written < count;) {
        const ssize_t n = ::write(exchange->fd, exchange->chunk.data() + written, count - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            end(exchange, NetworkError::posix(errno, "Cannot write " + exchange->request.bodyFile->string()));
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

void AsioHttpClient::Shared::readBody(const std::shared_ptr<Exchange>& exchange) {
    auto& parser = *exchange->parser;
    // An empty chunk marks the first pass for this answer: the length check and the file are dealt
    // with once, and the resize below keeps later passes out.
    if (exchange->chunk.empty()) {
        const auto status = parser.get().result_int();
        const auto limitBytes = exchange->request.maximumBodySize;
        const auto declared = parser.content_length();
        // A declared length over the maximum fails before any file is made. An answer without a
        // length, such as a chunked one, is caught by take() while it arrives.
        if (limitBytes && declared && *declared > *limitBytes) {
            return end(exchange, NetworkError::url(URLError::dataLengthExceedsMaximum));
        }
        // Only a success goes to the file; any other answer stays in the response.
        exchange->toFile = exchange->request.bodyFile && status >= 200 && status <= 299;
        if (exchange->toFile) {
            const auto& file = *exchange->request.bodyFile;
            // O_EXCL makes opening fail when the path already exists, so the file that abort() may
            // later unlink is one this exchange made. Mode 0600 leaves it to the user alone.
            exchange->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (exchange->fd < 0) return end(exchange, NetworkError::posix(errno, "Cannot create " + file.string()));
            exchange->fileMade = true;
        }
        exchange->chunk.resize(chunkBytes);
    }
    // Also true on the first pass for an answer without a body; a success then still hands over an
    // empty file if one was asked for.
    if (parser.is_done()) return answered(exchange);
    // The parser writes straight into the chunk and lowers `size` by what it used, so both are set
    // again before each read.
    parser.get().body().data = exchange->chunk.data();
    parser.get().body().size = exchange->chunk.size();
    auto self = shared_from_this();
    auto& connection = *exchange->connection;
    connection.with([&](auto& stream) {
        // Some at a time: a body arriving slowly is activity, not idleness.
        http::async_read_some(stream, connection.buffer, parser,
                              [self, exchange, held = exchange->connection](error_code code, std::size_t) {
                                  if (exchange->finished) return self->end(exchange, NetworkError::cancelled());
                                  auto& reading = *exchange->parser;
                                  // The chunk's size less what is left of it: with 65536 offered
                                  // and 60000 left, 5536 bytes arrived.
                                  const std::size_t count = exchange->chunk.size() - reading.get().body().size;
                                  // Taken before the error code is looked at, because a read can
                                  // deliver the last bytes together with an error or an end.
                                  if (count > 0 && !self->take(exchange, count)) return;
                                  // This code only says that the chunk is full; the next pass
                                  // offers it again from the start.
                                  if (code == http::error::need_buffer) code = {};
                                  // A body that runs to the end of the connection may end without TLS's closing alert.
                                  if (code == asio::ssl::error::stream_truncated && reading.need_eof())
                                      reading.put_eof(code);
                                  if (code) return self->fail(exchange, code);
                                  self->touch(exchange);
                                  self->readBody(exchange);
                              });
    });
}

void AsioHttpClient::Shared::answered(const std::shared_ptr<Exchange>& exchange) {
    auto& parser = *exchange->parser;
    auto& answer = parser.get();
    const int status = answer.result_int();
    // The connection is given back before a redirect is looked at, so that begin() can pick up the
    // same one for the next request.
    auto connection = std::move(exchange->connection);
    // A body that ended with the connection leaves nothing to reuse, whatever the headers say.
    if (answer.keep_alive() && !parser.need_eof()) {
        keep(std::move(connection));
    } else {
        connection->close();
    }

    const auto location = answer.find(http::field::location);
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (exchange->request.followSameOriginRedirects && redirect && location != answer.end()) {
        const QUrl next = exchange->url.resolved(QUrl(
            QString::fromUtf8(location->value().data(), static_cast<int>(location->value().size())), QUrl::StrictMode));
        const auto nextOrigin = next.isValid() ? originOf(next) : std::nullopt;
        if (nextOrigin && nextOrigin->key() == exchange->origin.key()) {
            // Counts over the whole request: twenty redirects are followed and the twenty-first
            // fails.
            if (++exchange->redirects > redirectsAtMost) {
                return end(exchange, NetworkError::url(URLError::unsupportedURL, "too many redirects"));
            }
            // The repeat becomes a GET without a body in these cases; 307 and 308 repeat the
            // method and body as they were.
            if (status == 303 || (exchange->request.method == "POST" && (status == 301 || status == 302))) {
                exchange->request.method = "GET";
                exchange->request.body.reset();
            }
            exchange->url = next;
            exchange->body.clear();
            // Emptying the chunk makes readBody() set itself up again for the next answer. The
            // redirect's own body was kept in memory, as only a 2xx answer opens the file.
            exchange->chunk.clear();
            exchange->received = 0;
            exchange->answering = false;
            // The next request may again meet a kept connection that has gone stale, so it gets
            // its own second try.
            exchange->retried = false;
            return begin(exchange);
        }
    }

    HttpClient::Response response;
    response.status = status;
    for (const auto& field : answer) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (exchange->fileMade) {
        const int fd = exchange->fd;
        // Cleared before closing, so that abort() cannot close the same number again after the
        // system may have given it to another file.
        exchange->fd = -1;
        // Some file systems report a failed write only on closing. The file counts as delivered
        // after this check; on failure abort() removes it.
        if (::close(fd) != 0) {
            return end(exchange, NetworkError::posix(errno, "Cannot write " + exchange->request.bodyFile->string()));
        }
        exchange->fileDelivered = true;
    } else {
        response.body = std::move(exchange->body);
    }
    end(exchange, std::move(response));
}

void AsioHttpClient::Shared::fail(const std::shared_ptr<Exchange>& exchange, const error_code& code) {
    // A kept connection the peer closed before it took this request: once more on a new one.
    if (exchange->reused && !exchange->retried && !exchange->answering && isTransient(code) && !exchange->finished) {
        // An idle connection may be closed by the peer just as it is picked up, which shows as a
        // broken pipe while writing or an end of stream while waiting for the header. On a new
        // connection the same error goes to the caller.
        exchange->retried = true;
        exchange->serializer.reset();
        exchange->connection->close();
        touch(exchange);
        return open(exchange);
    }
    end(exchange, failure(*exchange, code));
}

// Loop only: the exchange's last step, whatever ended it.
void AsioHttpClient::Shared::end(const std::shared_ptr<Exchange>& exchange, Result<HttpClient::Response> result) {
    // The outcome comes first: closing the connection in abort() wakes pending handlers, and those
    // rely on `finished` being set. If another outcome was there before, this one is dropped and
    // only the clean-up remains.
    exchange->finish(std::move(result));
    abort(exchange);
}

// Runs on the loop and may run more than once for one exchange, for instance after a cancel and
// again from the handler it woke, so each step checks or clears what it releases.
void AsioHttpClient::Shared::abort(const std::shared_ptr<Exchange>& exchange) {
    exchange->idle.cancel();
    exchange->total.cancel();
    if (exchange->connection) {
        exchange->connection->close();
        exchange->connection.reset();
    }
    if (exchange->fd >= 0) {
        ::close(exchange->fd);
        exchange->fd = -1;
    }
    // The exchange is done; a body file it made is removed now, not when the last handler lets go.
    if (exchange->fileMade && !exchange->fileDelivered) {
        ::unlink(exchange->request.bodyFile->c_str());
        exchange->fileMade = false;
    }
    forget(exchange);
}

void AsioHttpClient::Shared::touch(const std::shared_ptr<Exchange>& exchange) {
    auto self = shared_from_this();
    // Setting a new expiry cancels the wait before it, whose handler then gets an error code and
    // does nothing. Only a full idle time without progress ends the exchange.
    exchange->idle.expires_after(limit(exchange->request.idleTimeout));
    exchange->idle.async_wait([self, exchange](const error_code& code) {
        if (!code) self->end(exchange, NetworkError::url(URLError::timedOut));
    });
}

void AsioHttpClient::Shared::keep(std::shared_ptr<Connection> connection) {
    // The caller has given up the connection by now, so one that cannot be stored must be closed
    // here.
    if (closed || !connection->quiet() || kept.count(connection->key) >= keptPerOrigin) {
        connection->close();
        return;
    }
    connection->keptSince = std::chrono::steady_clock::now();
    kept.emplace(connection->key, connection);
    // The peer closing a kept connection makes it readable, and one idle for its whole keep would not be
    // used again: either way it is let go at once, and what it holds with it.
    std::weak_ptr<Shared> weak = shared_from_this();
    auto letGo = [weak, connection](const error_code& code) {
        // A cancelled wait means that reuse(), letGo() or closeAll() has already dealt with the
        // connection.
        if (code == asio::error::operation_aborted) return;
        if (auto shared = weak.lock()) shared->letGo(connection);
    };
    // Waits for the socket to become readable without reading, so no bytes are lost.
    connection->lowest().socket().async_wait(tcp::socket::wait_read, letGo);
    connection->expiry.expires_at(connection->keptSince + keptFor);
    connection->expiry.async_wait(letGo);
}

// Looks for this very connection among the kept ones. A wait that completed just before reuse()
// cancelled it may still call this; the connection is then no longer in the map and is left to its
// exchange.
void AsioHttpClient::Shared::letGo(const std::shared_ptr<Connection>& connection) {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->second == connection) {
            kept.erase(it);
            connection->expiry.cancel();
            connection->close();
            return;
        }
    }
}

std::shared_ptr<Connection> AsioHttpClient::Shared::reuse(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    for (auto [it, last] = kept.equal_range(key); it != last;) {
        auto connection = it->second;
        // Taken out of the map before it is checked, so two exchanges cannot get the same
        // connection; the ones found stale on the way are closed and gone.
        it = kept.erase(it);
        error_code ignored;
        // Ends the wait set up by keep(); otherwise the answer's first bytes would wake it too.
        connection->lowest().socket().cancel(ignored);
        connection->expiry.cancel();
        // The age is checked here as well, since the expiry handler may not have run yet. With a
        // keep of 30 seconds, a connection kept 31 seconds ago is closed and the search goes on.
        if (now - connection->keptSince < keptFor && connection->quiet()) return connection;
        connection->close();
    }
    return nullptr;
}

void AsioHttpClient::Shared::closeAll() {
    // Set so that connections coming back later are closed rather than kept, when no one is left
    // to use them.
    closed = true;
    for (auto& [key, connection] : kept) {
        connection->expiry.cancel();
        connection->close();
    }
    kept.clear();
}

// Maps a code to the errors callers know. The order matters, because several codes belong to a
// category that a later, broader test would also match.
Error AsioHttpClient::Shared::failure(const Exchange& exchange, const error_code& code) const {
    const std::string reason = code.message();
    if (code == beast::error::timeout || code == asio::error::timed_out)
        return NetworkError::url(URLError::timedOut, reason);
    if (code.category() == asio::error::get_ssl_category() || code == asio::ssl::error::stream_truncated) {
        // Tested before the handshake flag, because a rejected certificate also makes the
        // handshake fail and is the more exact reason.
        if (exchange.certificateRejected) return NetworkError::url(URLError::serverCertificateUntrusted, reason);
        if (exchange.handshaking) return NetworkError::url(URLError::secureConnectionFailed, reason);
        return NetworkError::url(URLError::networkConnectionLost, reason);
    }
    // Both categories come from name lookup, so no connection was attempted yet.
    if (code.category() == asio::error::get_netdb_category() ||
        code.category() == asio::error::get_addrinfo_category()) {
        return NetworkError::url(URLError::cannotFindHost, reason);
    }
    if (code == asio::error::connection_refused) return NetworkError::url(URLError::cannotConnectToHost, reason);
    // Must come before the two category tests below: an end of stream or a partial message is also
    // an HTTP parser code, and a reset is also a system code, but here they mean that the
    // connection was lost.
    if (isTransient(code) || code == asio::error::not_connected || code == http::error::partial_message ||
        code == asio::error::network_unreachable || code == asio::error::host_unreachable) {
        return NetworkError::url(URLError::networkConnectionLost, reason);
    }
    // Anything else the parser refused: the peer did not speak HTTP.
    if (code.category() == error_code(http::error::bad_version).category()) {
        return NetworkError::url(URLError::badServerResponse, reason);
    }
    // Other operating system errors keep their number, so the caller can still see which one it
    // was.
    if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category()) {
        return NetworkError::posix(code.value(), reason);
    }
    return NetworkError::url(URLError::networkConnectionLost, reason);
}

}  // namespace lumeno
