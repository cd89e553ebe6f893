// The live session's reaction to whatever the service sends: frames of every class with any contents,
// in any order, between audio, time passing, failed and held sockets, and lease answers. The session
// runs on simulated time with fake sockets, audio and HTTP, as in its unit tests.
//
// Besides the sanitizers, it checks what the controller relies on: a failure or completion is reported
// at most once, nothing is reported after cancel(), and no socket ever has two receives armed (the fake
// throws then).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "Service/NetworkError.h"
#include "Session/LiveCaptureHarness.h"

using namespace lumeno;
using lumeno::testing::LiveCaptureHarness;

namespace {

// Prints the broken rule before aborting, so the report of a crash tells a failed check of this
// target from a fault inside the session.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "LiveSessionFuzzer: %s\n", what);
    std::abort();
}

// Frame types the session tells apart, and some it does not know.
constexpr const char* frameTypes[] = {"ready", "completed", "error", "capture.failure_received", "pong",
                                      "session.updated", "", "input_audio_buffer.append"};
constexpr const char* errorCodes[] = {"stream_busy", "lease_expired", "feed_disabled", "token_revoked",
                                      "backend_redeploying", "rate_limited", "internal_error", ""};

// Answers reach the session parsed, so their strings are valid UTF-8: invalid bytes become U+FFFD here.
std::string text(FuzzedDataProvider& input, std::size_t length) {
    // A strict dump() throws on invalid UTF-8, and an exception leaving the target would count as
    // a crash. With replace, each stray byte grows to the three bytes of U+FFFD, so a length of 16
    // can give a string of 48 bytes: the length bounds the input consumed, not the result.
    const auto wire = nlohmann::json(input.ConsumeRandomLengthString(length))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(wire).get<std::string>();
}

// One value of each JSON kind except a filled object, so that every field a frame or answer
// carries can also arrive with the wrong type.
nlohmann::json anyValue(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 5)) {
        case 0: return text(input, 64);
        case 1: return input.ConsumeIntegral<std::int64_t>();
        case 2: return input.ConsumeFloatingPoint<double>();
        case 3: return input.ConsumeBool();
        case 4: return nullptr;
        default: return nlohmann::json::array({text(input, 16)});
    }
}

// Known types and codes are picked from the tables about half the time. Purely random strings
// would hardly ever match one, and the session's reactions to them would stay unreached.
nlohmann::json frame(FuzzedDataProvider& input) {
    nlohmann::json message = nlohmann::json::object();
    message["type"] = input.ConsumeBool() ? nlohmann::json(input.PickValueInArray(frameTypes)) : anyValue(input);
    if (input.ConsumeBool()) message["backend_revision"] = anyValue(input);
    if (input.ConsumeBool()) {
        nlohmann::json error = nlohmann::json::object();
        error["code"] = input.ConsumeBool() ? nlohmann::json(input.PickValueInArray(errorCodes)) : anyValue(input);
        if (input.ConsumeBool()) error["message"] = anyValue(input);
        if (input.ConsumeBool()) error["retry_after_ms"] = anyValue(input);
        // Even a fully built error object may give way to a plain value here, which covers an
        // "error" that is a string, a number or null.
        message["error"] = input.ConsumeBool() ? error : anyValue(input);
    }
    // The random key may equal one set above; the value then replaces it, so "type" or "error" can
    // still change at this point.
    if (input.ConsumeBool()) message[text(input, 16)] = anyValue(input);
    return message;
}

Error networkError(FuzzedDataProvider& input) {
    static constexpr std::int64_t codes[] = {URLError::timedOut, URLError::networkConnectionLost,
                                    URLError::notConnectedToInternet, URLError::cannotConnectToHost,
                                    URLError::cancelled, URLError::badServerResponse};
    return NetworkError::url(input.PickValueInArray(codes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::size_t terminals = 0;
    bool cancelled = false;
    std::size_t callbacksAtCancel = 0;
    {
        LiveCaptureHarness harness;
        harness.autoPong = input.ConsumeBool();
        harness.start();
        // The step limit bounds the time one input can take. The loop also ends with the input,
        // because an exhausted provider returns the lowest value of a range, which would repeat
        // case 0 until the limit.
        for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
            auto& socket = harness.socket();
            switch (input.ConsumeIntegralInRange(0, 11)) {
                case 0: (void)socket.deliver(frame(input)); break;
                case 1: {
                    // Unlike case 0, the bytes go in raw, so this step reaches the handling of
                    // frames that are not JSON or not UTF-8.
                    const auto kind = input.ConsumeBool() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
                    (void)socket.deliverText(input.ConsumeRandomLengthString(256), kind);
                    break;
                }
                case 2: (void)socket.failReceive(networkError(input)); break;
                // Durations are drawn as whole tenths, so a draw of 7 runs 0.7. Speech goes up to
                // 1.0, quiet up to 4.0, and the plain advance below up to 60.0.
                case 3: harness.run(input.ConsumeIntegralInRange(1, 10) / 10.0, LiveCaptureHarness::Sound::speech); break;
                case 4: harness.run(input.ConsumeIntegralInRange(1, 40) / 10.0, LiveCaptureHarness::Sound::quiet); break;
                case 5: harness.advance(input.ConsumeIntegralInRange(1, 600) / 10.0); break;
                case 6: socket.holdSends = input.ConsumeBool(); break;
                case 7:
                    // Both parts do nothing unless a send is held or a ping waits, so this step is
                    // valid in any state. A send completes either without an error or with a
                    // network error.
                    if (!socket.heldSends.empty()) {
                        socket.completeSend(input.ConsumeBool() ? std::nullopt : std::optional<Error>(networkError(input)));
                    }
                    if (!socket.pings.empty()) socket.answerPing();
                    break;
                case 8: {
                    static constexpr int statuses[] = {200, 401, 403, 409, 410, 422, 500, 503};
                    // Only a waiting request can be answered. Status and body are drawn
                    // independently, so a 200 may carry "lease_expired" and a 503 may name the
                    // right connection.
                    if (harness.http->pending() > 0) {
                        nlohmann::json body{{"connection_id", input.ConsumeBool() ? std::string(LiveCaptureHarness::connectionID)
                                                                                  : text(input, 16)},
                                            {"code", input.PickValueInArray(errorCodes)}};
                        if (input.ConsumeBool()) body["backend_revision"] = anyValue(input);
                        harness.http->respond(input.PickValueInArray(statuses), body);
                    }
                    break;
                }
                case 9: {
                    // The connection id is always the right one here, so only the revision varies:
                    // absent, or a value of any type.
                    nlohmann::json answer{{"connection_id", LiveCaptureHarness::connectionID}};
                    if (input.ConsumeBool()) answer["backend_revision"] = anyValue(input);
                    harness.session->observeBackend(answer, harness.time->uptime());
                    break;
                }
                case 10: {
                    // Drawn even when the failure turns out to be a network error, which has no
                    // use for it.
                    const auto status = input.ConsumeBool() ? 409 : 503;
                    harness.session->handleLeaseFailure(
                        input.ConsumeBool() ? networkError(input)
                                            : Error::make("Lumeno", status, "refused",
                                                          {{Error::lumenoCodeKey, UserInfoValue(std::string(input.PickValueInArray(errorCodes)))}}),
                        harness.time->uptime() - input.ConsumeIntegralInRange(0, 30));
                    break;
                }
                default:
                    if (input.ConsumeBool()) {
                        harness.session->stop();
                    } else if (!cancelled) {
                        // Settling comes before the count, so that callbacks already due are not
                        // mistaken for late ones. With 3 recorded and 1 still due, the count taken
                        // is 4 and must stay 4. Later steps go on driving the cancelled session,
                        // stop() included, which is what puts the rule to the test.
                        cancelled = true;
                        harness.settle();
                        callbacksAtCancel = harness.callbacks.size();
                        harness.session->cancel();
                    }
                    break;
            }
            // Lets the effects of this step play out before the next one acts on the session.
            harness.settle();
        }
        // Runs even if a step has already cancelled, so cancel() must also bear being called
        // twice.
        harness.session->cancel();
        harness.settle();

        for (const auto& callback : harness.callbacks) {
            // rfind() with position 0 matches only at the start, so this is a prefix test.
            // Completions and failures share one count: one of each breaks the rule as much as two
            // failures do.
            if (callback.what == "complete" || callback.what.rfind("failure: ", 0) == 0) ++terminals;
        }
        if (terminals > 1) broken("a failure or completion was reported more than once");
        if (cancelled && harness.callbacks.size() != callbacksAtCancel) broken("a callback ran after cancel()");
    }
    return 0;
}
