#include "LegacyCommandConnection.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <qt6keychain/keychain.h>

namespace lumeno {

namespace {

constexpr const char* credentialAccount = "connection";
constexpr const char* revocationPath = "api/companions/device/revoke";
constexpr int requestTimeoutMs = 8000;
constexpr int resourceTimeoutMs = 10000;

// What a QtKeychain job answered.
struct JobAnswer {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

// Runs `job` to its end or until the time-out (nothing then). The job deletes itself when it ends, also
// after a time-out here, so that a late answer from the Secret Service never reaches a destroyed job.
std::optional<JobAnswer> runJob(QKeychain::Job* job, int timeoutMs) {
    auto answer = std::make_shared<std::optional<JobAnswer>>();
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    QObject::connect(job, &QKeychain::Job::finished, job, [answer, waiting](QKeychain::Job* finished) {
        JobAnswer result;
        result.error = finished->error();
        if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) result.data = reader->binaryData();
        *answer = std::move(result);
        if (waiting) waiting->quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->setAutoDelete(true);
    job->start();
    if (!answer->has_value()) {
        loop.exec();
    }
    return *answer;
}

}  // namespace

std::optional<LegacyRevocation> legacyRevocation(std::string_view data, std::string_view tokenPrefix) {
    const auto json = nlohmann::json::parse(data, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    for (const auto& value : json) {
        if (!value.is_string()) {
            return std::nullopt;
        }
    }
    const auto token = json.find("token");
    if (token == json.end() || !token->get<std::string>().starts_with(tokenPrefix)) {
        return std::nullopt;
    }
    const auto origin = json.find("origin");
    if (origin == json.end()) {
        return std::nullopt;
    }
    QUrl url(QString::fromStdString(origin->get<std::string>()), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userName().isEmpty() || !url.password().isEmpty()) {
        return std::nullopt;
    }
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/'))) {
        path += QLatin1Char('/');
    }
    url.setPath(path + QLatin1String(revocationPath));
    return LegacyRevocation{url, token->get<std::string>()};
}

void retireLegacyCommandConnection(LegacyCredentialStore& store, const LegacyRevocationSender& send,
                                   std::string_view tokenPrefix) {
    const auto data = store.read();
    if (!data) {
        return;
    }
    // Deleted before use, whatever it holds: the credential is used at most once.
    store.remove();
    if (auto revocation = legacyRevocation(*data, tokenPrefix); revocation && send) {
        send(*revocation);
    }
}

void retireLegacyCommandConnection() {
    SecretServiceLegacyStore store(SecretServiceLegacyStore::buildService());
    retireLegacyCommandConnection(
        store, [](const LegacyRevocation& revocation) { sendLegacyRevocation(revocation); }, legacyTokenPrefix());
}

std::string legacyTokenPrefix() { return LUMENO_LEGACY_TOKEN_PREFIX; }

SecretServiceLegacyStore::SecretServiceLegacyStore(std::string service, int timeoutMs)
    : service_(std::move(service)), timeoutMs_(timeoutMs) {}

std::string SecretServiceLegacyStore::buildService() { return LUMENO_LEGACY_CREDENTIAL_SERVICE; }

std::optional<std::string> SecretServiceLegacyStore::read() {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service_));
    job->setKey(QLatin1String(credentialAccount));
    const auto answer = runJob(job, timeoutMs_);
    if (!answer || answer->error != QKeychain::NoError) {
        return std::nullopt;
    }
    return std::string(answer->data.constData(), static_cast<std::size_t>(answer->data.size()));
}

void SecretServiceLegacyStore::remove() {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service_));
    job->setKey(QLatin1String(credentialAccount));
    (void)runJob(job, timeoutMs_);
}

void sendLegacyRevocation(const LegacyRevocation& revocation, std::function<void()> done) {
    // A session of its own, without cache or stored cookies, gone once the request is over.
    auto* session = new QNetworkAccessManager();
    session->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkRequest request(revocation.url);
    request.setTransferTimeout(requestTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("X-Glimmerdeck-Agent-Token", QByteArray::fromStdString(revocation.token));
    QNetworkReply* reply = session->post(request, QByteArray());
    QTimer::singleShot(resourceTimeoutMs, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::finished, session, [session, reply, done = std::move(done)] {
        reply->deleteLater();
        session->deleteLater();
        if (done) {
            done();
        }
    });
}

}  // namespace lumeno
