#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Result.h"
#include "Service/HttpClient.h"

namespace lumeno {

// The service's JSON client: resolves paths against the origin, adds the bearer token, and turns
// each answer into the decoded object or a "Lumeno" error. No retries and no thread hops: the
// completion runs where the HTTP client delivers it.
class API {
public:
    // Success carries the answer's top-level JSON object (an empty object when there is none).
    using Completion = std::function<void(Result<nlohmann::json>)>;

    // The HTTP session's limits: every request has its own idle time-out; none outlives this.
    static constexpr double resourceTimeout = 40;

    explicit API(std::shared_ptr<HttpClient> session, std::string baseURL);

    std::optional<std::string> token() const;
    void setToken(std::optional<std::string> token);
    const std::string& baseURL() const { return baseURL_; }

    // Builds and starts one request; the completion runs exactly once, with the cancellation error
    // when the returned task is cancelled first.
    std::shared_ptr<HttpTask> request(const std::string& path, const std::string& method,
                                      const std::optional<nlohmann::json>& json, double timeout,
                                      Completion completion);

    // The answer rules: a transport error unchanged; 2xx gives the body object; anything else a
    // "Lumeno" error with the status, the service's "error" text and its "code".
    static Result<nlohmann::json> interpret(Result<HttpClient::Response> answer);

private:
    const std::shared_ptr<HttpClient> session_;
    const std::string baseURL_;
    mutable std::mutex mutex_;
    std::optional<std::string> token_;
};

}  // namespace lumeno
