/*
 * Translates Qt's TLS and transport outcomes into the program's own errors and prepares values
 * that Qt's network classes accept. The two error mappings are switches from a Qt code to a
 * URL-loading code or an errno, with Qt's text kept as the reason, and they share one helper for
 * TLS failures. No state is held between calls.
 */
#include "QtNetworkSupport.h"

#include <cerrno>
#include <climits>
#include <cmath>

#include <QSslCertificate>

#include "NetworkError.h"

namespace lumeno::QtNetworkSupport {

namespace {

constexpr std::int64_t tooManyRedirects = -1007;
constexpr std::int64_t unknown = -1;

// Qt reports a failed handshake with the same code whatever the cause, so the caller has to say
// whether the certificate was to blame.
Error tlsError(const QString& detail, bool certificateRejected) {
    return NetworkError::url(
        certificateRejected ? URLError::serverCertificateUntrusted : URLError::secureConnectionFailed,
        detail.toStdString());
}

}  // namespace

QSslConfiguration tlsConfiguration(const std::optional<std::string>& caFile) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Set explicitly, so that the result does not depend on the process-wide default
    // configuration, which other code can change.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (caFile) {
        // FixedString takes the path literally; with wildcard matching, a `*` or `[` in the file
        // name could select other files.
        auto extra = QSslCertificate::fromPath(QString::fromStdString(*caFile), QSsl::Pem,
                                               QSslCertificate::PatternSyntax::FixedString);
        // Adds to the default CA list and does not replace it, so publicly issued certificates
        // keep working beside the extra ones.
        if (!extra.isEmpty()) configuration.addCaCertificates(extra);
    }
    return configuration;
}

Error replyError(QNetworkReply::NetworkError code, const QString& detail, bool certificateRejected) {
    const std::string reason = detail.toStdString();
    // Proxy failures fall into the same classes as the matching direct ones; a proxy that demands
    // a login counts as a host that cannot be reached.
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return NetworkError::url(URLError::cannotConnectToHost, reason);
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        return NetworkError::url(URLError::networkConnectionLost, reason);
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return NetworkError::url(URLError::cannotFindHost, reason);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return NetworkError::url(URLError::timedOut, reason);
    // Qt gives this code for an aborted reply, whatever the reason for the abort was.
    case QNetworkReply::OperationCanceledError:
        return NetworkError::url(URLError::cancelled, reason);
    case QNetworkReply::SslHandshakeFailedError:
        return tlsError(detail, certificateRejected);
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return NetworkError::url(URLError::notConnectedToInternet, reason);
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return NetworkError::url(tooManyRedirects, reason);
    case QNetworkReply::ProtocolUnknownError:
        return NetworkError::url(URLError::unsupportedURL, reason);
    // There is no success value to return, so even NoError yields an error, with the unknown code.
    case QNetworkReply::NoError:
        return NetworkError::url(unknown, reason);
    // Takes in Qt's codes for HTTP statuses and protocol faults, for example ContentNotFoundError
    // for a 404.
    default:
        return NetworkError::url(URLError::badServerResponse, reason);
    }
}

Error socketError(QAbstractSocket::SocketError code, const QString& detail, bool certificateRejected) {
    const std::string reason = detail.toStdString();
    // No default case, so a compiler can warn about an enumerator that is not handled; a value
    // outside the enumeration reaches the return after the switch.
    switch (code) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return NetworkError::url(URLError::cannotConnectToHost, reason);
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::TemporaryError:
    case QAbstractSocket::UnknownSocketError:
        return NetworkError::url(URLError::networkConnectionLost, reason);
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::ProxyNotFoundError:
        return NetworkError::url(URLError::cannotFindHost, reason);
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return NetworkError::url(URLError::timedOut, reason);
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return tlsError(detail, certificateRejected);
    case QAbstractSocket::ProxyProtocolError:
        return NetworkError::url(URLError::badServerResponse, reason);
    // From here on, conditions with a direct errno counterpart go to the POSIX domain.
    case QAbstractSocket::SocketAccessError:
        return NetworkError::posix(EACCES, reason);
    case QAbstractSocket::SocketResourceError:
        return NetworkError::posix(EMFILE, reason);
    case QAbstractSocket::DatagramTooLargeError:
        return NetworkError::posix(EMSGSIZE, reason);
    case QAbstractSocket::AddressInUseError:
        return NetworkError::posix(EADDRINUSE, reason);
    case QAbstractSocket::SocketAddressNotAvailableError:
        return NetworkError::posix(EADDRNOTAVAIL, reason);
    case QAbstractSocket::UnsupportedSocketOperationError:
        return NetworkError::posix(EOPNOTSUPP, reason);
    case QAbstractSocket::UnfinishedSocketOperationError:
        return NetworkError::posix(EALREADY, reason);
    case QAbstractSocket::OperationError:
        return NetworkError::posix(ENOTCONN, reason);
    }
    return NetworkError::url(URLError::networkConnectionLost, reason);
}

// Rounds up, so 0.0015 s gives 2 ms. Zero, negative and NaN all give INT_MAX, which is a timer of
// about 24.8 days and not the absence of one. 3,000,000 s would be 3,000,000,000 ms, above
// INT_MAX, and is clamped before the cast could overflow.
int timerInterval(double seconds) {
    // No positive limit means no limit, as with a zero time-out elsewhere.
    if (!(seconds > 0)) return INT_MAX;
    double ms = std::ceil(seconds * 1000.0);
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

}  // namespace lumeno::QtNetworkSupport
