#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CredentialStore.h"

namespace lumeno {

// The device token in the user's credential store. The Secret Service is preferred; when it does not
// answer (a headless machine, a keyring that never unlocks) the token lives in the fallback store.
// The choice is logged once, and again if it changes. Failures never surface: a failed load looks like
// a device that was never connected, a failed save keeps the token in memory only.
class Keychain {
public:
    using Log = std::function<void(const std::string&)>;

    Keychain(std::string service, std::shared_ptr<CredentialStore> secretService,
             std::shared_ptr<CredentialStore> fallback, Log log = systemLog);

    const std::string& service() const { return service_; }

    std::optional<std::string> load();
    void save(const std::string& value);

    // A line in the system log under the application identifier.
    static void systemLog(const std::string& line);

private:
    enum class Choice { undecided, secretService, fallback };

    // Picks the store on first use; returns the Secret Service's answer to the probe when it gave one.
    std::optional<Result<std::optional<std::string>>> decide();
    void useFallback(const std::string& why);
    std::optional<std::string> readFallback();

    const std::string service_;
    const std::shared_ptr<CredentialStore> secretService_;
    const std::shared_ptr<CredentialStore> fallback_;
    const Log log_;
    std::mutex mutex_;
    Choice choice_ = Choice::undecided;
};

}  // namespace lumeno
