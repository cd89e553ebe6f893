#pragma once

#include <memory>

#include "Service/API.h"
#include "Service/ServiceClient.h"

namespace lumeno {

// The controller's service seam over the real service client.
class APIServiceClient final : public ServiceClient {
public:
    explicit APIServiceClient(std::shared_ptr<API> api) : api_(std::move(api)) {}

    std::optional<std::string> token() const override { return api_->token(); }
    void setToken(std::optional<std::string> token) override { api_->setToken(std::move(token)); }
    const std::string& baseURL() const override { return api_->baseURL(); }
    void request(const std::string& path, const std::string& method, const std::optional<nlohmann::json>& json,
                 double timeout, Completion completion) override {
        api_->request(path, method, json, timeout, std::move(completion));
    }

private:
    std::shared_ptr<API> api_;
};

}  // namespace lumeno
