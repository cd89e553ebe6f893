#pragma once

#include <string>

#include "Credentials/CredentialStore.h"

namespace lumeno {

// The freedesktop Secret Service through QtKeychain, one item per service (with no account unless one is
// given). Every call
// waits at most `timeout` seconds: a locked keyring may never answer, and that counts as no answer.
// The jobs run on one process-wide thread (QtKeychain runs its jobs one at a time), which stops when
// the QCoreApplication goes away.
class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(double timeout = 5, std::string account = {});

    std::string description() const override { return "Secret Service"; }
    Result<std::optional<std::string>> read(const std::string& service) override;
    Status write(const std::string& service, const std::string& secret) override;
    Status remove(const std::string& service) override;

private:
    double timeout_;
    std::string account_;
};

}  // namespace lumeno
