/*
 * Builds the outgoing messages of the live transcription socket as JSON text or values and turns
 * incoming frames into a classified `Incoming`. Everything here is a free function without stored
 * state, so call order does not matter. `socketRequest` prepares the connection, the audio and
 * control builders supply what is sent over it, and `decode` handles what comes back. Bad input is
 * returned as an error in the `Result`, including JSON parse exceptions, which are caught here.
 */
#include "Session/LiveProtocol.h"

#include <array>
#include <cmath>

#include "Base64.h"
#include "Json.h"
#include "Service/ServiceOrigin.h"

namespace lumeno::LiveProtocol {

namespace {

// Absent, zero, negative, NaN and infinite times all count as unknown, which also keeps non-finite
// values, unwritable in JSON, away from the number writer.
bool usableTime(const std::optional<double>& time) { return time && std::isfinite(*time) && *time > 0; }

nlohmann::json typed(const char* type) { return nlohmann::json{{"type", type}}; }

// The parser's own message, without the library's bracketed prefix.
std::string parserMessage(const char* what) {
    std::string text = what;
    // For example, "[x] bad" becomes "bad"; text without a closing "] " is kept whole.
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
    // An unusable origin gets the URL error domain rather than `failure`, so callers can tell it
    // from a protocol error.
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

std::string audioAppend(std::string_view audio, std::optional<double> speechStartedAt,
                        std::optional<double> capturedAt) {
    // Written out directly rather than through a JSON value: this runs for every buffer of speech, and
    // the value and its serializer cost some thirty allocations each time. The text is the compact JSON
    // of the message, keys in order; Base64 needs no escaping, and numbers are written by the
    // serializer's own routine, so it matches what the serializer would write to the character.
    constexpr std::string_view head = R"({"audio":")";
    constexpr std::string_view tail = R"("type":"input_audio_buffer.append"})";
    std::string text;
    // Base64 turns each started group of three bytes into four characters, so 4 bytes need 4 * ((4
    // + 2) / 3) = 8. Each optional time field gets 64 characters, enough for its key, punctuation
    // and digits, so the string should not grow while it is filled.
    text.reserve(head.size() + 4 * ((audio.size() + 2) / 3) + 2 * 64 + tail.size() + 4);
    text += head;
    Base64::append(text, audio);
    text += "\",";
    auto number = [&text](std::string_view key, double value) {
        std::array<char, 64> digits{};
        // `to_chars` writes no terminating zero, so the length must come from the returned end
        // pointer.
        char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
        text += '"';
        text += key;
        text += "\":";
        text.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
        text += ',';
    };
    // A skipped time leaves valid JSON, because each field brings its own trailing comma and
    // `tail` always follows. The order is alphabetical, as the serializer sorts keys.
    if (usableTime(capturedAt)) number("device_audio_ended_at", *capturedAt);
    if (usableTime(speechStartedAt)) number("device_speech_started_at", *speechStartedAt);
    text += tail;
    return text;
}

nlohmann::json pause() { return typed("capture.pause"); }
nlohmann::json heartbeat() { return typed("capture.heartbeat"); }
nlohmann::json stop() { return typed("stop"); }

std::string frameText(const nlohmann::json& message) { return Json::compact(message); }

std::string captureFailed(std::int64_t code) {
    // Needs no escaping, since only digits and perhaps a minus sign are inserted: -50 gives
    // "audio_-50".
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
    // An unlisted type is not an error: `kind` keeps its default and the caller still gets `type`
    // and the whole object.
    if (incoming.type == "ready") {
        incoming.kind = Incoming::Kind::ready;
    } else if (incoming.type == "capture.failure_received") {
        incoming.kind = Incoming::Kind::captureFailureReceived;
    } else if (incoming.type == "completed") {
        incoming.kind = Incoming::Kind::completed;
    } else if (incoming.type == "error") {
        incoming.kind = Incoming::Kind::error;
        auto error = value.find("error");
        // Both details are optional, and the type checks keep `get` from throwing on a malformed
        // error body.
        if (error != value.end() && error->is_object()) {
            auto code = error->find("code");
            if (code != error->end() && code->is_string()) incoming.errorCode = code->get<std::string>();
            auto text = error->find("message");
            if (text != error->end() && text->is_string()) incoming.errorMessage = text->get<std::string>();
        }
    }
    // Moved last, because the iterators above point into `value`.
    incoming.object = std::move(value);
    return incoming;
}

}  // namespace lumeno::LiveProtocol
