#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Result.h"
#include "Service/WebSocketTask.h"

namespace lumeno::LiveProtocol {

inline constexpr const char* path = "/api/device/live";
inline constexpr double requestTimeout = 15;
inline constexpr double resourceTimeout = 1250;

inline constexpr const char* unknownMessageText = "Unknown live transcription message";
inline constexpr const char* invalidResponseText = "Invalid live transcription response";
inline constexpr const char* failedText = "Live transcription failed";
inline constexpr const char* interruptedText = "Transcription connection interrupted";

// The request every socket of one session is opened with: "wss://" + the origin's host (and port,
// when it has one) + the live path, and the four capture headers.
Result<WebSocketRequest> socketRequest(const std::string& baseURL, const std::string& token,
                                       const std::string& connectionID, const std::string& captureID);

// The text frame of one `audio` gate event: the compact JSON of "input_audio_buffer.append" with the
// audio in Base64, keys in order. The time members are present only when they are finite and after 1970.
std::string audioAppend(std::string_view audio, std::optional<double> speechStartedAt,
                        std::optional<double> capturedAt);
nlohmann::json pause();
nlohmann::json heartbeat();
nlohmann::json stop();
// The text of a control message as it goes into one text frame: compact, keys in order.
std::string frameText(const nlohmann::json& message);
// The exact text reporting a microphone failure: {"type":"capture.failed","code":"audio_N"}.
std::string captureFailed(std::int64_t code);

// One decoded frame from the service.
struct Incoming {
    enum class Kind { ready, captureFailureReceived, completed, error, other };

    Kind kind = Kind::other;
    std::string type;
    // The whole message; for "ready" the backend revision is read from it.
    nlohmann::json object;
    // "error"."code" and "error"."message" when they are strings.
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;

    // The text of a retried provider failure.
    std::string retryText() const { return errorMessage.value_or(interruptedText); }
    // The text the session fails with.
    std::string failureText() const { return errorMessage.value_or(failedText); }
};

// Decodes one received message; the error is the session failure for malformed input.
Result<Incoming> decode(const WebSocketMessage& message);

// A session failure described by `text` ("Lumeno" 3).
Error failure(const std::string& text);

}  // namespace lumeno::LiveProtocol
