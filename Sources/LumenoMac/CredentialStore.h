#pragma once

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
};

}  // namespace lumeno
