#pragma once

// A seam: Credentials/KeychainTokenStore in the application, FakeTokenStore (Controller/ControllerFakes) in
// the controller's tests.

#include <optional>
#include <string>

namespace lumeno {

// Where the device token is kept between runs. Failures never reach the caller: a failed load reads
// as "never connected", a failed save keeps the token for this run only.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    virtual std::optional<std::string> load() = 0;
    virtual void save(const std::string& token) = 0;
};

}  // namespace lumeno
