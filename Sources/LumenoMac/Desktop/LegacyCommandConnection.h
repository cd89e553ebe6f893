#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QUrl>

namespace lumeno {

// The earlier companion product left a credential of its command agent in the user's secret store.
// It is read once, deleted whatever it holds, and, when it is usable, revoked at the service that
// issued it; nothing is retried.

struct LegacyRevocation {
    QUrl url;           // the origin with "api/companions/device/revoke" appended to its path
    std::string token;  // sent as "X-Glimmerdeck-Agent-Token"
};

// The revocation a credential asks for: none unless it is a JSON object of strings whose "token" has
// `tokenPrefix` and whose "origin" is an HTTPS URL without user name or password.
std::optional<LegacyRevocation> legacyRevocation(std::string_view data, std::string_view tokenPrefix);

class LegacyCredentialStore {
public:
    virtual ~LegacyCredentialStore() = default;
    // The item's data; nothing when there is none or the store cannot be asked.
    virtual std::optional<std::string> read() = 0;
    virtual void remove() = 0;
};

// Sends the revocation and forgets it: the answer is not read.
using LegacyRevocationSender = std::function<void(const LegacyRevocation&)>;

void retireLegacyCommandConnection(LegacyCredentialStore& store, const LegacyRevocationSender& send,
                                   std::string_view tokenPrefix);

// With this build's prefix, the Secret Service item and an HTTPS sender.
void retireLegacyCommandConnection();

// The item ("connection" of the build's legacy service name) through QtKeychain; every call waits at
// most `timeoutMs`, because a locked keyring can keep a request waiting for a person.
class SecretServiceLegacyStore final : public LegacyCredentialStore {
public:
    explicit SecretServiceLegacyStore(std::string service, int timeoutMs = 5000);
    std::optional<std::string> read() override;
    void remove() override;

    static std::string buildService();

private:
    std::string service_;
    int timeoutMs_;
};

// A POST without a body, a transfer time-out of 8 s and 10 s in all; redirects stay on the origin so
// that the token never reaches another host. Runs on the calling thread's event loop; `done` is called
// once the request is over, whatever its outcome.
void sendLegacyRevocation(const LegacyRevocation& revocation, std::function<void()> done = {});

// This build's token prefix.
std::string legacyTokenPrefix();

}  // namespace lumeno
