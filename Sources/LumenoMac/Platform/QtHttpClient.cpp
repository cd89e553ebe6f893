/*
 * Sends HTTP requests through one QNetworkAccessManager that lives on the network thread. send()
 * records an Exchange and posts its start; Qt's signals then drive receive(), the timers and
 * finally answer(). Success, time-out, cancellation and the client's destruction all meet in
 * Exchange::finish, where the first outcome wins and the completion is queued. Failures found
 * along the way finish first and abort the reply afterwards, so the finished signal caused by the
 * abort finds the outcome settled.
 */
#include "QtHttpClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "NetworkError.h"
#include "NetworkThread.h"
#include "QtNetworkSupport.h"

namespace lumeno {

namespace {

// One request from start to its single completion.
struct Exchange : std::enable_shared_from_this<Exchange> {
    Exchange(SerialQueueRef queue, HttpClient::Completion done) : callbackQueue(std::move(queue)), completion(std::move(done)) {}

    // A body file that was made but not handed over is removed with the exchange.
    ~Exchange() {
        if (fd >= 0) ::close(fd);
        // fileMade stays false when the file could not be created, so a file that was there before
        // is not removed.
        if (fileMade && !fileDelivered) ::unlink(bodyFile->c_str());
    }

    // Any thread; the first outcome wins.
    bool finish(Result<HttpClient::Response> result) {
        // The atomic exchange lets one caller through, so the completion is moved out once. The
        // result tells a caller whether its outcome won and the reply is its to abort.
        if (finished.exchange(true)) return false;
        HttpClient::Completion done;
        {
            std::lock_guard lock(mutex);
            done = std::move(completion);
        }
        // Queued and not called, since finish may run on the network thread or on the thread that
        // cancels.
        callbackQueue->async([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        return true;
    }

    const SerialQueueRef callbackQueue;
    std::atomic<bool> finished{false};
    std::mutex mutex;
    HttpClient::Completion completion;
    // Network thread only.
    QPointer<QNetworkReply> reply;
    bool certificateRejected = false;
    std::optional<std::filesystem::path> bodyFile;
    std::optional<std::uint64_t> maximumBodySize;
    int fd = -1;
    bool fileMade = false;
    bool fileDelivered = false;
    std::uint64_t received = 0;
};

void abortReply(const std::shared_ptr<Exchange>& exchange) {
    // Null before start() has made a reply and after the reply is deleted; then there is nothing
    // to abort.
    if (exchange->reply) exchange->reply->abort();
}

bool isSuccess(QNetworkReply* reply) {
    // Without a status line the attribute is invalid, toInt() gives 0 and the result is false.
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status <= 299;
}

// Network thread: takes what has arrived, into the body file when there is one; fails the exchange
// when the body outgrows its limit or cannot be stored.
void receive(const std::shared_ptr<Exchange>& exchange, QNetworkReply* reply) {
    if (exchange->finished) return;
    const auto limit = exchange->maximumBodySize;
    auto declared = reply->header(QNetworkRequest::ContentLengthHeader);
    // An announced length above the limit fails before more of the body is taken; one equal to it
    // passes. Without the header, the counts below decide.
    if (limit && declared.isValid() && declared.toULongLong() > *limit) {
        if (exchange->finish(NetworkError::url(URLError::dataLengthExceedsMaximum))) abortReply(exchange);
        return;
    }
    // The body of an error answer stays in memory even when a file was asked for, so a 404 page
    // does not end up in the file.
    if (!exchange->bodyFile || !isSuccess(reply)) {
        // Stays in the reply until the end; only its size is watched.
        if (limit && static_cast<std::uint64_t>(reply->bytesAvailable()) > *limit) {
            if (exchange->finish(NetworkError::url(URLError::dataLengthExceedsMaximum))) abortReply(exchange);
        }
        return;
    }
    if (!exchange->fileMade) {
        // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link, so the body goes only
        // into a file made here.
        exchange->fd = ::open(exchange->bodyFile->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (exchange->fd < 0) {
            if (exchange->finish(NetworkError::posix(errno, "Cannot create " + exchange->bodyFile->string()))) {
                abortReply(exchange);
            }
            return;
        }
        exchange->fileMade = true;
    }
    char buffer[64 * 1024];
    while (reply->bytesAvailable() > 0) {
        const qint64 count = reply->read(buffer, sizeof buffer);
        if (count <= 0) break;
        // Counted before writing, so the file does not grow past the limit. With a limit of
        // 100000, chunks of 65536 and 34464 bytes just fit; one byte more fails the exchange.
        exchange->received += static_cast<std::uint64_t>(count);
        if (limit && exchange->received > *limit) {
            if (exchange->finish(NetworkError::url(URLError::dataLengthExceedsMaximum))) abortReply(exchange);
            return;
        }
        // write may take less than it is offered: if it stores 40000 of 65536 bytes, the next turn
        // offers the other 25536. A call interrupted by a signal is repeated.
        for (qint64 written = 0; written < count;) {
            const ssize_t n = ::write(exchange->fd, buffer + written, static_cast<std::size_t>(count - written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                if (exchange->finish(NetworkError::posix(errno, "Cannot write " + exchange->bodyFile->string()))) {
                    abortReply(exchange);
                }
                return;
            }
            written += n;
        }
    }
}

// Transport failures that may come with a status line already read: a body cut off, a broken
// protocol. The HTTP status errors Qt adds for 4xx and 5xx answers are not among them.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    // Qt numbers connection and proxy errors below ContentAccessDenied. A 404 has a higher number,
    // so it gives false here and goes on as a response.
    return error != QNetworkReply::NoError && (error < QNetworkReply::ContentAccessDenied ||
                                               error == QNetworkReply::ProtocolFailure);
}


}  // namespace

// State used by the client and by the work it posts. A posted start holds it weakly and so does
// not prolong its life. The mutex guards running, which is changed from the callers' threads as
// well as the network thread.
struct QtHttpClient::Shared {
    std::shared_ptr<NetworkThread> thread;
    SerialQueueRef callbackQueue;
    QSslConfiguration tls;
    // Network thread only.
    QNetworkAccessManager* manager = nullptr;
    std::mutex mutex;
    std::set<std::shared_ptr<Exchange>> running;

    void forget(const std::shared_ptr<Exchange>& exchange) {
        std::lock_guard lock(mutex);
        running.erase(exchange);
    }

    void start(const std::shared_ptr<Exchange>& exchange, const HttpClient::Request& request);
    void answer(const std::shared_ptr<Exchange>& exchange, QNetworkReply* reply);
};

namespace {

// The caller's handle. It holds the exchange weakly, so keeping a handle does not keep a completed
// request or its file alive.
class Task final : public HttpTask {
public:
    Task(std::weak_ptr<Exchange> exchange, std::shared_ptr<NetworkThread> thread)
        : exchange_(std::move(exchange)), thread_(std::move(thread)) {}

    void cancel() override {
        auto exchange = exchange_.lock();
        if (!exchange || !exchange->finish(NetworkError::cancelled())) return;
        // Posted behind the start. If that has not run yet, it will see the exchange finished and
        // make no reply, and this abort then finds none.
        thread_->post([exchange] { abortReply(exchange); });
    }

private:
    std::weak_ptr<Exchange> exchange_;
    std::shared_ptr<NetworkThread> thread_;
};

}  // namespace

QtHttpClient::QtHttpClient(std::shared_ptr<NetworkThread> thread, SerialQueueRef callbackQueue,
                           Configuration configuration)
    : shared_(std::make_shared<Shared>()) {
    shared_->thread = std::move(thread);
    shared_->callbackQueue = std::move(callbackQueue);
    shared_->tls = QtNetworkSupport::tlsConfiguration(configuration.caFile);
    auto shared = shared_;
    // run() waits, so manager is set before the constructor returns. It is created there because a
    // QObject must live on its parent's thread.
    shared_->thread->run([shared] {
        // No cache and no cookies (see the request attributes): an ephemeral session.
        shared->manager = new QNetworkAccessManager(shared->thread->context());
    });
}

QtHttpClient::~QtHttpClient() {
    std::set<std::shared_ptr<Exchange>> running;
    {
        std::lock_guard lock(shared_->mutex);
        // Taken out under the lock but handled after it: aborting leads to answer() and forget(),
        // which locks the same mutex.
        running.swap(shared_->running);
    }
    for (const auto& exchange : running) exchange->finish(NetworkError::cancelled());
    auto shared = shared_;
    // Waits until the replies and the manager are gone, since the reply handlers use a plain
    // pointer to Shared.
    shared_->thread->run([shared, running] {
        for (const auto& exchange : running) abortReply(exchange);
        delete shared->manager;
        shared->manager = nullptr;
    });
}

std::shared_ptr<HttpTask> QtHttpClient::send(HttpClient::Request request, Completion completion) {
    auto exchange = std::make_shared<Exchange>(shared_->callbackQueue, std::move(completion));
    {
        std::lock_guard lock(shared_->mutex);
        // Registered before the start is posted, so the destructor can also cancel a request that
        // is still waiting.
        shared_->running.insert(exchange);
    }
    std::weak_ptr<Shared> weak = shared_;
    shared_->thread->post([weak, exchange, request = std::move(request)] {
        auto shared = weak.lock();
        if (!shared || !shared->manager) {
            exchange->finish(NetworkError::cancelled());
            return;
        }
        shared->start(exchange, request);
    });
    return std::make_shared<Task>(exchange, shared_->thread);
}

void QtHttpClient::Shared::start(const std::shared_ptr<Exchange>& exchange, const HttpClient::Request& request) {
    // Cancelled while waiting for the thread: no connection is opened.
    if (exchange->finished) {
        forget(exchange);
        return;
    }
    QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
        exchange->finish(NetworkError::url(URLError::badURL, request.url));
        forget(exchange);
        return;
    }
    if (url.scheme() != "https" && url.scheme() != "http") {
        exchange->finish(NetworkError::url(URLError::unsupportedURL, request.url));
        forget(exchange);
        return;
    }
    QNetworkRequest qrequest(url);
    for (const auto& [name, value] : request.headers) {
        qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    qrequest.setSslConfiguration(tls);
    qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qrequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    qrequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                          request.followSameOriginRedirects ? QNetworkRequest::SameOriginRedirectPolicy
                                                            : QNetworkRequest::ManualRedirectPolicy);
    exchange->bodyFile = request.bodyFile;
    exchange->maximumBodySize = request.maximumBodySize;

    QByteArray body = request.body ? QByteArray::fromStdString(*request.body) : QByteArray();
    QNetworkReply* reply = manager->sendCustomRequest(qrequest, QByteArray::fromStdString(request.method), body);
    exchange->reply = reply;

    // Both timers belong to the reply and die with it. idle starts over at every sign of progress,
    // total does not: with 10 and 60 seconds, a server sending one byte every 5 seconds is still
    // cut off at 60.
    auto* idle = new QTimer(reply);
    idle->setSingleShot(true);
    idle->setInterval(QtNetworkSupport::timerInterval(request.idleTimeout));
    auto* total = new QTimer(reply);
    total->setSingleShot(true);
    total->setInterval(QtNetworkSupport::timerInterval(request.totalTimeout));
    auto timedOut = [exchange] {
        if (exchange->finish(NetworkError::url(URLError::timedOut))) abortReply(exchange);
    };
    QObject::connect(idle, &QTimer::timeout, reply, timedOut);
    QObject::connect(total, &QTimer::timeout, reply, timedOut);
    auto activity = [idle] { idle->start(); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, idle, activity);
    QObject::connect(reply, &QNetworkReply::readyRead, idle, activity);
    QObject::connect(reply, &QNetworkReply::uploadProgress, idle, activity);
    QObject::connect(reply, &QNetworkReply::downloadProgress, idle, activity);
    QObject::connect(reply, &QNetworkReply::encrypted, idle, activity);
    // With neither a file nor a limit, the body gathers in the reply and answer() reads it in one
    // go.
    if (exchange->bodyFile || exchange->maximumBodySize) {
        auto take = [exchange, reply] { receive(exchange, reply); };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, take);
        QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    }
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [exchange](const QList<QSslError>&) {
        // The errors are noted but not ignored, so Qt fails the request, and answer() passes the
        // flag on when it builds the error.
        exchange->certificateRejected = true;
    });
    // The manager, and with it every reply, is gone before this object is.
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, exchange, reply] { answer(exchange, reply); });
    idle->start();
    total->start();
}

void QtHttpClient::Shared::answer(const std::shared_ptr<Exchange>& exchange, QNetworkReply* reply) {
    // Not a plain delete, because this runs inside one of the reply's own signals.
    reply->deleteLater();
    forget(exchange);
    if (exchange->finished) return;
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no answer arrived. A 500 has one and is delivered as a response, whereas a
    // body cut off after a 200 is reported as an error.
    if (!status.isValid() || isTransportFailure(reply->error())) {
        exchange->finish(QtNetworkSupport::replyError(reply->error(), reply->errorString(), exchange->certificateRejected));
        return;
    }
    if (exchange->bodyFile || exchange->maximumBodySize) {
        // Takes bytes that may still be waiting and applies the limit a last time. A successful
        // answer with an empty body gets its empty file here if it has none yet.
        receive(exchange, reply);
        if (exchange->finished) return;
    }
    HttpClient::Response response;
    response.status = status.toInt();
    for (const auto& [name, value] : reply->rawHeaderPairs()) response.headers.emplace_back(name.toStdString(), value.toStdString());
    if (exchange->fileMade) {
        // Closing can report a write error that write did not, so it is checked before success is
        // reported. fd becomes -1 either way, which keeps the destructor from closing it again.
        if (::close(exchange->fd) != 0) {
            exchange->fd = -1;
            exchange->finish(NetworkError::posix(errno, "Cannot write " + exchange->bodyFile->string()));
            return;
        }
        exchange->fd = -1;
        exchange->fileDelivered = true;
    } else {
        response.body = reply->readAll().toStdString();
    }
    exchange->finish(std::move(response));
}

}  // namespace lumeno
