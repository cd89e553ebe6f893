#pragma once

// A seam: the controller reaches the service through Service/APIServiceClient in the application and
// FakeService (Controller/ControllerFakes) in its tests.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Result.h"

namespace lumeno {

// What the controller needs of the service client: the device token it sends and one JSON request.
class ServiceClient {
public:
    // Success carries the answer's top-level JSON object. May run on any thread.
    using Completion = std::function<void(Result<nlohmann::json>)>;

    virtual ~ServiceClient() = default;

    virtual std::optional<std::string> token() const = 0;
    virtual void setToken(std::optional<std::string> token) = 0;
    virtual const std::string& baseURL() const = 0;

    // `path` is relative to the origin; the completion runs exactly once.
    virtual void request(const std::string& path, const std::string& method,
                         const std::optional<nlohmann::json>& json, double timeout, Completion completion) = 0;
};

}  // namespace lumeno
