#pragma once

// A seam: Platform/SecretServiceStore in the application, with Credentials/FileCredentialStore where no Secret
// Service answers; MemoryStore in the keychain's tests.

#include <cerrno>
#include <optional>
#include <string>

#include "Result.h"

namespace lumeno {

// Somewhere one secret string per service is kept for the user.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Where the secret lives, for the log ("Secret Service", a file path …).
    virtual std::string description() const = 0;
    // The stored secret, nothing when there is none, or an error when the store did not answer.
    virtual Result<std::optional<std::string>> read(const std::string& service) = 0;
    // Stores `secret`, replacing any earlier one.
    virtual Status write(const std::string& service, const std::string& secret) = 0;
    // Removes the secret; removing one that does not exist succeeds.
    virtual Status remove(const std::string& service) = 0;

    // The failure of a store that exists but did not answer within its wait (a keyring waiting for
    // its password, say): it may answer later, unlike a store that is missing or refused.
    static Error noAnswer(const std::string& message) { return Error::make(Error::posixDomain, ETIMEDOUT, message); }
    static bool isNoAnswer(const Error& error) {
        return error.domain() == Error::posixDomain && error.code() == ETIMEDOUT;
    }
};

}  // namespace lumeno
