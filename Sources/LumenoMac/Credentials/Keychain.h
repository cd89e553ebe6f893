#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Credentials/CredentialStore.h"

namespace lumeno {

// The device token in the user's credential store. The Secret Service is preferred; where none exists
// or it fails (a headless machine, a keyring that refuses) the token lives in the fallback store for
// the run. A Secret Service that is only slow to answer (a keyring waiting for its password) is asked
// again at every load and save, the token being kept in the fallback store meanwhile. A copy in the
// fallback store is never older than the Secret Service's item (it is written only when the Secret
// Service did not take the token, and removed when it does), so it wins, and moves into the Secret
// Service once that answers. The choice is logged once, and again if it changes. Failures never
// surface: a failed load looks like a device that was never connected, a failed save keeps the token
// in memory only.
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

    void useSecretService();
    void useFallback(const std::string& why);
    // A failure of the Secret Service: a missing answer leaves the choice open, anything else settles
    // on the fallback store.
    void secretServiceFailed(const Error& error, const std::string& what);
    std::optional<std::string> readFallback();

    const std::string service_;
    const std::shared_ptr<CredentialStore> secretService_;
    const std::shared_ptr<CredentialStore> fallback_;
    const Log log_;
    std::mutex mutex_;
    Choice choice_ = Choice::undecided;
    bool toldNoAnswer_ = false;
};

}  // namespace lumeno
