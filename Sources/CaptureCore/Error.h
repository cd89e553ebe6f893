#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace lumeno {

class Error;

// A user-information value: a string, a nested error (under the underlying-error key) or any
// other JSON-like value.
class UserInfoValue {
public:
    UserInfoValue(std::string text);
    UserInfoValue(const char* text);
    UserInfoValue(const Error& error);
    UserInfoValue(nlohmann::json value);

    const std::string* string() const;
    const Error* error() const;
    const nlohmann::json* json() const;

    bool operator==(const UserInfoValue& other) const;

private:
    std::variant<std::string, std::shared_ptr<const Error>, nlohmann::json> value_;
};

using UserInfo = std::map<std::string, UserInfoValue>;

// Domain, code and user information: how every failure in the system travels.
class Error {
public:
    static constexpr const char* localizedDescriptionKey = "NSLocalizedDescription";
    static constexpr const char* failureReasonKey = "NSLocalizedFailureReason";
    static constexpr const char* recoverySuggestionKey = "NSLocalizedRecoverySuggestion";
    static constexpr const char* underlyingErrorKey = "NSUnderlyingError";
    static constexpr const char* lumenoCodeKey = "lumenoCode";

    // The platform domains that network failures keep.
    static constexpr const char* posixDomain = "NSPOSIXErrorDomain";
    static constexpr const char* urlDomain = "NSURLErrorDomain";

    Error(std::string domain, std::int64_t code, UserInfo userInfo = {});

    // An error whose localized description is `message`.
    static Error make(std::string domain, std::int64_t code, std::string message, UserInfo extra = {});

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const UserInfo& userInfo() const { return userInfo_; }

    // The user-facing text; a generic one when none was given.
    std::string localizedDescription() const;

    // The string under `key`, if that entry is a string.
    const std::string* string(const std::string& key) const;
    const Error* underlying() const;
    bool has(const std::string& key) const { return userInfo_.count(key) != 0; }

    bool operator==(const Error& other) const;

private:
    std::string domain_;
    std::int64_t code_;
    UserInfo userInfo_;
};

// URL-loading codes as the rest of the system numbers them.
namespace URLError {
inline constexpr std::int64_t cancelled = -999;
inline constexpr std::int64_t badURL = -1000;
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t unsupportedURL = -1002;
inline constexpr std::int64_t cannotFindHost = -1003;
inline constexpr std::int64_t cannotConnectToHost = -1004;
inline constexpr std::int64_t networkConnectionLost = -1005;
inline constexpr std::int64_t dnsLookupFailed = -1006;
inline constexpr std::int64_t notConnectedToInternet = -1009;
inline constexpr std::int64_t badServerResponse = -1011;
inline constexpr std::int64_t secureConnectionFailed = -1200;
inline constexpr std::int64_t serverCertificateUntrusted = -1202;
}  // namespace URLError

}  // namespace lumeno
