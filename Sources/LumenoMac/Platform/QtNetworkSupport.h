#pragma once

#include <optional>
#include <string>

#include <QAbstractSocket>
#include <QNetworkReply>
#include <QSslConfiguration>

#include "Error.h"

namespace lumeno::QtNetworkSupport {

// The system's trusted CAs plus, when given, the certificates of `caFile` (PEM). Peers are always
// verified; an unreadable file adds nothing.
QSslConfiguration tlsConfiguration(const std::optional<std::string>& caFile);

// Transport failures in the URL-loading or POSIX domain, so that the retry policy can classify them.
// `certificateRejected` tells a TLS failure caused by the peer's certificate from any other.
Error replyError(QNetworkReply::NetworkError code, const QString& detail, bool certificateRejected);
Error socketError(QAbstractSocket::SocketError code, const QString& detail, bool certificateRejected);

// Milliseconds for a QTimer, clamped to what it accepts; a non-positive time means none.
int timerInterval(double seconds);

}  // namespace lumeno::QtNetworkSupport
