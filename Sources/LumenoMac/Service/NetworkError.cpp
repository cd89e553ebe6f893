/*
 * Builds Error values for the URL-loading and POSIX domains, each a numeric code with readable
 * text. url() and posix() choose the description, from the fixed table in urlText() or from the
 * system, and info() packs it with the optional reason into the user info. No state is shared
 * between calls.
 */
#include "Service/NetworkError.h"

#include <cstring>

namespace lumeno::NetworkError {

namespace {

// A code without a case gets the general text, while the Error still carries the code itself, so
// nothing is lost for diagnosis.
std::string urlText(std::int64_t code) {
    switch (code) {
    case URLError::cancelled: return "cancelled";
    case URLError::badURL: return "unsupported URL";
    case URLError::timedOut: return "The request timed out.";
    case URLError::unsupportedURL: return "unsupported URL";
    case URLError::cannotFindHost: return "A server with the specified hostname could not be found.";
    case URLError::cannotConnectToHost: return "Could not connect to the server.";
    case URLError::networkConnectionLost: return "The network connection was lost.";
    case URLError::dnsLookupFailed: return "The DNS lookup failed.";
    case URLError::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case URLError::badServerResponse: return "The server returned an invalid response.";
    case URLError::dataLengthExceedsMaximum: return "The resource exceeds the maximum size.";
    case URLError::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLError::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    default: return "An unknown network error occurred.";
    }
}

UserInfo info(std::string text, const std::string& reason) {
    UserInfo userInfo{{Error::localizedDescriptionKey, UserInfoValue(std::move(text))}};
    // The key is left out when there is no reason, so its presence means that a reason was given.
    if (!reason.empty()) userInfo.insert_or_assign(Error::failureReasonKey, UserInfoValue(reason));
    return userInfo;
}

}  // namespace

Error url(std::int64_t code, const std::string& reason) {
    return Error(Error::urlDomain, code, info(urlText(code), reason));
}

Error posix(int errnoValue, const std::string& reason) {
    return Error(Error::posixDomain, errnoValue, info(std::strerror(errnoValue), reason));
}

// Passes no reason, so the user info holds the description alone.
Error cancelled() { return url(URLError::cancelled); }

}  // namespace lumeno::NetworkError
