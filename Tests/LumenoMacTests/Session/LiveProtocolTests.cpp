/*
 * Checks the wire format of the live connection in both directions without opening a socket. The
 * outgoing half covers the request that opens the socket, the audio frames with their optional
 * time members, and the short control messages, several of them compared as exact text. The
 * incoming half feeds text and binary frames to the decoder and separates three outcomes: a
 * classified message, valid JSON of the wrong shape, and data that is not JSON at all. An error
 * sent by the service counts as a decoded message, not as a decoding failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Base64.h"
#include "Json.h"
#include "Session/LiveProtocol.h"

namespace lumeno {
namespace {

using Kind = LiveProtocol::Incoming::Kind;

TEST(LiveProtocol, SocketRequest) {
    auto request = LiveProtocol::socketRequest("https://api.lumeno.app", "T0K", "C0FFEE", "0A1B-K");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->url, "wss://api.lumeno.app/api/device/live");
    // Shows where the arguments go: the second becomes the bearer token, the third the connection
    // header and the fourth the capture ID. The capture mode is the same for every caller.
    HttpHeaders expected = {
        {"X-Lumeno-Capture-ID", "0A1B-K"},
        {"X-Lumeno-Capture-Mode", "gated"},
        {"Authorization", "Bearer T0K"},
        {"X-Lumeno-Connection", "C0FFEE"},
    };
    EXPECT_EQ(request->headers, expected);
    EXPECT_EQ(request->timeout, 15);
    EXPECT_EQ(request->resourceTimeout, 1250);
    // Every socket of a session is opened with the same request.
    EXPECT_EQ(*request, *LiveProtocol::socketRequest("https://api.lumeno.app", "T0K", "C0FFEE", "0A1B-K"));
}

// Only scheme, host and port of the origin matter: https turns into wss, and a path or query given
// with it is replaced by the fixed device path. An origin that is no URL gives a failure instead
// of a request.
TEST(LiveProtocol, SocketRequestKeepsThePortAndDropsThePath) {
    EXPECT_EQ(LiveProtocol::socketRequest("https://127.0.0.1:8443", "t", "c", "k")->url,
              "wss://127.0.0.1:8443/api/device/live");
    EXPECT_EQ(LiveProtocol::socketRequest("https://host.example/ignored?q=1", "t", "c", "k")->url,
              "wss://host.example/api/device/live");
    EXPECT_FALSE(LiveProtocol::socketRequest("not a url", "t", "c", "k").ok());
}

// A time member is written only for a value that is present, finite and above zero, and each of
// the two is judged by itself. With speech at 1.0 and a capture time of 0.0 the message has the
// speech member and lacks the other. JSON has no number for infinity or NaN, so those must be left
// out.
TEST(LiveProtocol, AudioAppendTimeMembers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<double> speech;
        std::optional<double> captured;
        bool hasSpeech;
        bool hasCaptured;
    };
    const std::vector<Case> cases = {
        {"both", 1800000000.25, 1800000001.5, true, true},
        {"replayed after a renewal", std::nullopt, std::nullopt, false, false},
        {"zero capture time", 1.0, 0.0, true, false},
        {"negative", -1.0, -5.0, false, false},
        {"infinite", inf, inf, false, false},
        {"NaN", nan, nan, false, false},
        {"capture time only", std::nullopt, 1800000000.0, false, true},
    };
    // The length is given because the second byte is zero; without it the string would end after
    // one byte.
    const std::string audio("\x01\x00\xff\x7f", 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = nlohmann::json::parse(LiveProtocol::audioAppend(audio, c.speech, c.captured));
        EXPECT_EQ(message["type"], "input_audio_buffer.append");
        EXPECT_EQ(Base64::decode(message["audio"].get<std::string>()), audio);
        EXPECT_EQ(message.contains("device_speech_started_at"), c.hasSpeech);
        EXPECT_EQ(message.contains("device_audio_ended_at"), c.hasCaptured);
        if (c.hasSpeech) {
            // Exact equality is intended: a time has to survive being written as text and read
            // back without losing a digit.
            EXPECT_EQ(message["device_speech_started_at"].get<double>(), *c.speech);
        }
        if (c.hasCaptured) {
            EXPECT_EQ(message["device_audio_ended_at"].get<double>(), *c.captured);
        }
    }
}

TEST(LiveProtocol, PreRollTravelsAsOneMessage) {
    std::string preRoll(48000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so zero,
    // control and high bytes all pass through the encoding.
    for (std::size_t i = 0; i < preRoll.size(); ++i) preRoll[i] = static_cast<char>(i * 7);
    auto text = LiveProtocol::audioAppend(preRoll, 100.0, 101.0);
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(Base64::decode(parsed["audio"].get<std::string>()), preRoll);
    // Some Base64 encoders wrap long output into lines; this one must keep the whole second of
    // text in one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The frame is written by hand; it must be what the JSON serializer writes for the same message.
TEST(LiveProtocol, AudioFrameTextIsTheCompactJsonOfTheMessage) {
    // 4080 is divisible by 3, so this audio encodes without padding. The short strings in the
    // table cover the rest: one byte ends in "==", two bytes end in "=", and empty audio gives an
    // empty string.
    std::string audio(4080, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31 + 7);
    struct Case {
        std::string audio;
        std::optional<double> speech;
        std::optional<double> captured;
    };
    // The numbers must come out in the serializer's own shortest form that reads back exactly: 0.1
    // + 0.2 has to appear as 0.30000000000000004, not as 0.3.
    const std::vector<Case> cases = {
        {audio, 1765789010.5, 1765789012.123456},
        {audio, std::nullopt, 1765789012.25},
        {audio, 1765789010.5, std::nullopt},
        {audio, std::nullopt, std::nullopt},
        {"", 100.0, 101.0},          // whole numbers keep a ".0"
        {"x", 1e-7, 1e300},          // exponents
        {"xy", 0.1 + 0.2, 1765789012.000001},
    };
    for (const auto& c : cases) {
        // nlohmann::json keeps the keys of an object sorted. The frame under test must therefore
        // have "audio" first, then "device_audio_ended_at", "device_speech_started_at" and "type";
        // the same members in another order would fail the comparison.
        nlohmann::json expected = {{"type", "input_audio_buffer.append"}, {"audio", Base64::encode(c.audio)}};
        if (c.speech) expected["device_speech_started_at"] = *c.speech;
        if (c.captured) expected["device_audio_ended_at"] = *c.captured;
        // The trace is cut to 60 characters so that a failure does not print thousands of
        // characters of audio.
        SCOPED_TRACE(Json::compact(expected).substr(0, 60));
        EXPECT_EQ(LiveProtocol::audioAppend(c.audio, c.speech, c.captured), Json::compact(expected));
    }
}

TEST(LiveProtocol, ControlMessages) {
    EXPECT_EQ(LiveProtocol::frameText(LiveProtocol::pause()), R"({"type":"capture.pause"})");
    EXPECT_EQ(LiveProtocol::frameText(LiveProtocol::heartbeat()), R"({"type":"capture.heartbeat"})");
    EXPECT_EQ(LiveProtocol::frameText(LiveProtocol::stop()), R"({"type":"stop"})");
    // The number is appended to "audio_" as it is; two different values show that it is not a
    // fixed text.
    EXPECT_EQ(LiveProtocol::captureFailed(5), R"({"type":"capture.failed","code":"audio_5"})");
    EXPECT_EQ(LiveProtocol::captureFailed(1), R"({"type":"capture.failed","code":"audio_1"})");
}

// One frame and what the decoder must make of it. Error code and retry text are compared only for
// rows of kind error, so the other rows leave them at their defaults.
struct DecodeCase {
    const char* name;
    WebSocketMessage message;
    std::optional<Kind> kind;  // absent: a failure
    std::string text;          // the failure text, or for "error" the failure text of the message
    // Absent also when the frame has a code that is not a string, as in the row where it is the
    // number 3.
    std::optional<std::string> errorCode = std::nullopt;
    std::string retryText = {};
};

// Takes a C string, so a frame built here ends at its first zero byte.
WebSocketMessage text(const char* data) { return {WebSocketMessage::Kind::text, data}; }
WebSocketMessage binary(const char* data) { return {WebSocketMessage::Kind::binary, data}; }

// An error frame decodes even when its details are missing or of the wrong type, and fixed texts
// then fill the gaps. With the message "Busy" both texts are "Busy"; without one, the failure text
// and the retry text fall back to different sentences. A "type" that is missing or not a string
// makes the whole frame invalid, while an unfamiliar string is merely classified as other.
TEST(LiveProtocol, DecodesAndClassifiesFrames) {
    const std::string invalid = LiveProtocol::invalidResponseText;
    const std::vector<DecodeCase> cases = {
        {"ready with revision", text(R"({"type":"ready","backend_revision":"r-42"})"), Kind::ready, ""},
        {"ready with null revision", text(R"({"type":"ready","backend_revision":null})"), Kind::ready, ""},
        {"ready without revision", text(R"({"type":"ready"})"), Kind::ready, ""},
        {"failure received", text(R"({"type":"capture.failure_received"})"), Kind::captureFailureReceived, ""},
        {"completed as binary", binary(R"({"type":"completed"})"), Kind::completed, ""},
        {"unknown type", text(R"({"type":"transcript.delta","text":"hi"})"), Kind::other, ""},
        {"types are case-sensitive", text(R"({"type":"Ready"})"), Kind::other, ""},
        {"provider retry without message", text(R"({"type":"error","error":{"code":"provider_retry"}})"),
         Kind::error, "Live transcription failed", "provider_retry", "Transcription connection interrupted"},
        {"error with code and message", text(R"({"type":"error","error":{"code":"stream_busy","message":"Busy"}})"),
         Kind::error, "Busy", "stream_busy", "Busy"},
        {"error without object", text(R"({"type":"error"})"), Kind::error, "Live transcription failed",
         std::nullopt, "Transcription connection interrupted"},
        {"error with non-string members", text(R"({"type":"error","error":{"code":3,"message":false}})"),
         Kind::error, "Live transcription failed", std::nullopt, "Transcription connection interrupted"},
        {"array", text("[]"), std::nullopt, invalid},
        {"number", text("42"), std::nullopt, invalid},
        {"object without type", text(R"({"kind":"ready"})"), std::nullopt, invalid},
        {"non-string type", text(R"({"type":7})"), std::nullopt, invalid},
        {"null type", binary(R"({"type":null})"), std::nullopt, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = LiveProtocol::decode(c.message);
        if (!c.kind) {
            ASSERT_FALSE(decoded.ok());
            // All wrongly shaped frames share this one domain and code, so callers can't tell an
            // array from a missing type.
            EXPECT_EQ(decoded.error().domain(), "Lumeno");
            EXPECT_EQ(decoded.error().code(), 3);
            EXPECT_EQ(decoded.error().localizedDescription(), c.text);
            continue;
        }
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->kind, *c.kind);
        if (*c.kind == Kind::error) {
            EXPECT_EQ(decoded->errorCode, c.errorCode);
            EXPECT_EQ(decoded->failureText(), c.text);
            EXPECT_EQ(decoded->retryText(), c.retryText);
        }
    }
}

// The decoded message keeps the parsed object, so the revision can be read from it later even
// though the classification does not depend on it.
TEST(LiveProtocol, ReadyKeepsTheMessageForTheRevision) {
    auto decoded = LiveProtocol::decode(text(R"({"type":"ready","backend_revision":"r-42","extra":1})"));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->object["backend_revision"], "r-42");
}

TEST(LiveProtocol, NonJsonFailsWithTheParsersMessage) {
    // Covers plain words, bytes that are not UTF-8, an empty frame and an object cut off before
    // its closing brace. All must fail as parse errors, apart from the text used for valid JSON of
    // the wrong shape.
    for (const auto& message : {text("hello"), binary("\xff\xfe"), text(""), text(R"({"type":"ready")")}) {
        auto decoded = LiveProtocol::decode(message);
        ASSERT_FALSE(decoded.ok());
        const auto description = decoded.error().localizedDescription();
        EXPECT_NE(description.find("parse error"), std::string::npos) << description;
        EXPECT_NE(description, LiveProtocol::invalidResponseText);
        // The exceptions of nlohmann::json begin with a bracketed identifier, which must be
        // removed before the text is shown.
        EXPECT_NE(description.front(), '[');
    }
}

TEST(LiveProtocol, AnyOtherKindOfMessageIsUnknown) {
    // The payload is valid JSON without a type. If the decoder looked at the content first, the
    // result would be the invalid-response text, so the expected text proves that the kind is
    // checked before the data.
    auto decoded = LiveProtocol::decode(WebSocketMessage{static_cast<WebSocketMessage::Kind>(2), "{}"});
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().localizedDescription(), LiveProtocol::unknownMessageText);
}

}  // namespace
}  // namespace lumeno
