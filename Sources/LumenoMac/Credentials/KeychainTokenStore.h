#pragma once

#include <memory>

#include "Credentials/Keychain.h"
#include "Credentials/TokenStore.h"

namespace lumeno {

// The controller's token seam over the credential store.
class KeychainTokenStore final : public TokenStore {
public:
    explicit KeychainTokenStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}
    std::optional<std::string> load() override { return keychain_->load(); }
    void save(const std::string& token) override { keychain_->save(token); }

private:
    std::shared_ptr<Keychain> keychain_;
};

}  // namespace lumeno
