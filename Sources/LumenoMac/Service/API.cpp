#include "Service/API.h"

#include <atomic>

#include "Json.h"
#include "Service/NetworkError.h"
#include "Service/ServiceOrigin.h"

namespace lumeno {

namespace {

// A task for a request that could not be built; its completion has already been delivered.
class FinishedTask final : public HttpTask {
public:
    void cancel() override {}
};

}  // namespace

API::API(std::shared_ptr<HttpClient> session, std::string baseURL)
    : session_(std::move(session)), baseURL_(std::move(baseURL)) {}

std::optional<std::string> API::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void API::setToken(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

std::shared_ptr<HttpTask> API::request(const std::string& path, const std::string& method,
                                       const std::optional<nlohmann::json>& json, double timeout,
                                       Completion completion) {
    auto url = ServiceOrigin::resolve(baseURL_, path);
    if (!url) {
        completion(NetworkError::url(URLError::badURL, "Cannot resolve " + path));
        return std::make_shared<FinishedTask>();
    }
    HttpClient::Request request;
    request.method = method;
    request.url = *url;
    request.idleTimeout = timeout;
    request.totalTimeout = resourceTimeout;
    request.headers.emplace_back("Content-Type", "application/json");
    if (auto bearer = token()) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    if (json) {
        try {
            request.body = Json::compact(*json);
        } catch (const nlohmann::json::exception&) {
            // Unserializable: the request still goes out, without a body.
        }
    }
    // Guards the caller against a client that would answer twice.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return session_->send(std::move(request),
                          [done, completion = std::move(completion)](Result<HttpClient::Response> answer) {
                              if (done->exchange(true)) return;
                              completion(interpret(std::move(answer)));
                          });
}

Result<nlohmann::json> API::interpret(Result<HttpClient::Response> answer) {
    if (!answer) return answer.error();
    const HttpClient::Response& response = answer.value();
    nlohmann::json body = nlohmann::json::object();
    if (!response.body.empty()) {
        auto parsed = Json::parse(response.body);
        if (parsed && parsed->is_object()) body = std::move(*parsed);
    }
    if (response.status >= 200 && response.status <= 299) return body;

    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    std::string message = text("error").value_or("HTTP " + std::to_string(response.status));
    return Error::make("Lumeno", response.status, std::move(message),
                       {{Error::lumenoCodeKey, UserInfoValue(text("code").value_or(""))}});
}

}  // namespace lumeno
