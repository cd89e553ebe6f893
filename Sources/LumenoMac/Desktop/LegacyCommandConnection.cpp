#include "Desktop/LegacyCommandConnection.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "Platform/SecretServiceStore.h"

namespace lumeno {

namespace {

constexpr const char* credentialAccount = "connection";
constexpr const char* revocationPath = "api/companions/device/revoke";
constexpr int requestTimeoutMs = 8000;
constexpr int resourceTimeoutMs = 10000;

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

// Through the application's own Secret Service store: QtKeychain runs every job of the process on the
// one thread it first ran on, and jobs from a second thread crash it.
std::optional<std::string> SecretServiceLegacyStore::read() {
    auto data = SecretServiceStore(timeoutMs_ / 1000.0, credentialAccount).read(service_);
    if (!data.ok()) return std::nullopt;
    return data.value();
}

void SecretServiceLegacyStore::remove() {
    (void)SecretServiceStore(timeoutMs_ / 1000.0, credentialAccount).remove(service_);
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
