#include "FaultPlan.h"

#include "Json.h"

namespace lumeno {

namespace {
constexpr std::size_t maxScripts = 1000;
}

std::optional<HttpReply> FaultPlan::addScript(const nlohmann::json& body) {
    auto invalid = [](const std::string& message) { return HttpReply::error(400, message, "invalid_request"); };
    if (!body.is_object()) return invalid("The script must be an object");
    if (!body.contains("path") || !body["path"].is_string() || body["path"].get<std::string>().rfind('/', 0) != 0) {
        return invalid("path must be a string beginning with /");
    }
    ScriptedAnswer script;
    script.path = body["path"].get<std::string>();
    if (body.contains("method")) {
        if (!body["method"].is_string()) return invalid("method must be a string");
        script.method = body["method"].get<std::string>();
    }
    if (body.contains("status")) {
        if (!body["status"].is_number_unsigned() || body["status"] < 100 || body["status"] > 599) {
            return invalid("status must be a number from 100 to 599");
        }
        script.status = body["status"].get<unsigned>();
    }
    if (body.contains("body") && body.contains("json")) return invalid("Give body or json, not both");
    if (body.contains("body")) {
        if (!body["body"].is_string()) return invalid("body must be a string (sent as it is)");
        script.body = body["body"].get<std::string>();
    } else if (body.contains("json")) {
        script.body = Json::compact(body["json"]);
    }
    if (body.contains("content_type")) {
        if (!body["content_type"].is_string()) return invalid("content_type must be a string");
        script.contentType = body["content_type"].get<std::string>();
    }
    if (body.contains("delay_ms")) {
        if (!body["delay_ms"].is_number_unsigned() || body["delay_ms"] > 600000) {
            return invalid("delay_ms must be a number from 0 to 600000");
        }
        script.delayMs = body["delay_ms"].get<unsigned>();
    }
    if (body.contains("count")) {
        if (!body["count"].is_number_unsigned() || body["count"] < 1 || body["count"] > 1000) {
            return invalid("count must be a number from 1 to 1000");
        }
        script.remaining = body["count"].get<int>();
    }
    if (!script.status && script.delayMs == 0) return invalid("A script needs a status, a delay_ms or both");
    if (scripts_.size() >= maxScripts) return HttpReply::error(409, "Too many scripts", "too_many_scripts");
    scripts_.push_back(std::move(script));
    return std::nullopt;
}

std::optional<ScriptedAnswer> FaultPlan::takeScript(const std::string& method, const std::string& path) {
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (it->path != path || (it->method && *it->method != method)) continue;
        auto script = *it;
        if (--it->remaining <= 0) scripts_.erase(it);
        return script;
    }
    return std::nullopt;
}

void FaultPlan::reset() {
    *this = FaultPlan();
}

nlohmann::json FaultPlan::snapshot() const {
    auto scripts = nlohmann::json::array();
    for (const auto& script : scripts_) {
        scripts.push_back({{"path", script.path},
                           {"method", script.method ? nlohmann::json(*script.method) : nullptr},
                           {"status", script.status ? nlohmann::json(*script.status) : nullptr},
                           {"delay_ms", script.delayMs},
                           {"remaining", script.remaining}});
    }
    return {{"ready_delay_ms", readyDelayMs},
            {"stall_reads", stallReads},
            {"replace_busy_stream", replaceBusyStream},
            {"next_socket_error", nextSocketError ? *nextSocketError : nlohmann::json(nullptr)},
            {"scripts", scripts}};
}

}  // namespace lumeno
