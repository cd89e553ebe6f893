#include "Session/LiveProtocol.h"

#include <algorithm>
#include <cmath>

#include "Base64.h"
#include "Json.h"
#include "Service/ServiceOrigin.h"

namespace lumeno::LiveProtocol {

namespace {

bool usableTime(const std::optional<double>& time) { return time && std::isfinite(*time) && *time > 0; }

nlohmann::json typed(const char* type) { return nlohmann::json{{"type", type}}; }

// The parser's own message, without the library's bracketed prefix.
std::string parserMessage(const char* what) {
    std::string text = what;
    if (!text.empty() && text[0] == '[') {
        auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

}  // namespace

Error failure(const std::string& text) { return Error::make("Lumeno", 3, text); }

Result<WebSocketRequest> socketRequest(const std::string& baseURL, const std::string& token,
                                       const std::string& connectionID, const std::string& captureID) {
    auto host = ServiceOrigin::authority(baseURL);
    if (!host) return Error::make(Error::urlDomain, URLError::badURL, "unsupported URL");
    WebSocketRequest request;
    request.url = "wss://" + *host + path;
    request.headers = {
        {"X-Lumeno-Capture-ID", captureID},
        {"X-Lumeno-Capture-Mode", "gated"},
        {"Authorization", "Bearer " + token},
        {"X-Lumeno-Connection", connectionID},
    };
    request.timeout = requestTimeout;
    request.resourceTimeout = resourceTimeout;
    return request;
}

nlohmann::json audioAppend(std::string_view audio, std::optional<double> speechStartedAt,
                           std::optional<double> capturedAt) {
    auto message = typed("input_audio_buffer.append");
    message["audio"] = Base64::encode(audio);
    if (usableTime(speechStartedAt)) message["device_speech_started_at"] = *speechStartedAt;
    if (usableTime(capturedAt)) message["device_audio_ended_at"] = *capturedAt;
    return message;
}

nlohmann::json pause() { return typed("capture.pause"); }
nlohmann::json heartbeat() { return typed("capture.heartbeat"); }
nlohmann::json stop() { return typed("stop"); }

std::string frameText(nlohmann::json message) {
    // Base64 audio needs no escaping, but the serializer checks it character by character (about
    // 20 us per 85 ms chunk): plain text is copied as it is. "audio" sorts first, so it leads.
    auto audio = message.find("audio");
    if (!message.is_object() || audio == message.end() || audio != message.begin() || !audio->is_string() ||
        message.size() < 2) {
        return Json::compact(message);
    }
    const auto& value = audio->get_ref<const std::string&>();
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) return Json::compact(message);
    std::string encoded = std::move(audio->get_ref<std::string&>());
    message.erase(audio);
    const std::string rest = Json::compact(message);  // "{...}" with the other members
    std::string text;
    text.reserve(encoded.size() + rest.size() + 12);
    text += R"({"audio":")";
    text += encoded;
    text += "\",";
    text.append(rest, 1);
    return text;
}

std::string captureFailed(std::int64_t code) {
    return R"({"type":"capture.failed","code":"audio_)" + std::to_string(code) + R"("})";
}

Result<Incoming> decode(const WebSocketMessage& message) {
    if (message.kind != WebSocketMessage::Kind::text && message.kind != WebSocketMessage::Kind::binary) {
        return failure(unknownMessageText);
    }
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(message.data);
    } catch (const nlohmann::json::exception& error) {
        return failure(parserMessage(error.what()));
    }
    if (!value.is_object()) return failure(invalidResponseText);
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return failure(invalidResponseText);

    Incoming incoming;
    incoming.type = type->get<std::string>();
    if (incoming.type == "ready") {
        incoming.kind = Incoming::Kind::ready;
    } else if (incoming.type == "capture.failure_received") {
        incoming.kind = Incoming::Kind::captureFailureReceived;
    } else if (incoming.type == "completed") {
        incoming.kind = Incoming::Kind::completed;
    } else if (incoming.type == "error") {
        incoming.kind = Incoming::Kind::error;
        auto error = value.find("error");
        if (error != value.end() && error->is_object()) {
            auto code = error->find("code");
            if (code != error->end() && code->is_string()) incoming.errorCode = code->get<std::string>();
            auto text = error->find("message");
            if (text != error->end() && text->is_string()) incoming.errorMessage = text->get<std::string>();
        }
    }
    incoming.object = std::move(value);
    return incoming;
}

}  // namespace lumeno::LiveProtocol
