/*
 * Drives whole capture sessions through the harness, from the first socket to completion,
 * cancellation or failure, and checks what reaches the service, the owner, the recorder and the
 * recovery folder. Most tests start a session, answer its socket with "ready", feed audio while
 * simulated time moves, then inject one event and settle. Whether a test settles between two
 * actions matters: leaving it out keeps work queued, which is how the races around stop and cancel
 * are set up. Failures on a ready socket may be delayed by a report to the service, so those tests
 * run on for a few seconds before they look at the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Session/LiveCaptureHarness.h"

namespace lumeno::testing {
namespace {

using ::testing::ElementsAre;
using Sound = LiveCaptureHarness::Sound;

// Joins the audio of all files in the folder, leaving out the first 44 bytes of each; a file no
// longer than that adds nothing, and a missing folder gives an empty string. Directory iteration
// has no fixed order, so the paths are sorted first, which relies on file names that sort in
// recording order.
std::string recoveryBytes(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(folder)) return {};
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string pcm;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() > 44) pcm += bytes.substr(44);
    }
    return pcm;
}

TEST(LiveCapture, EverySocketOfASessionOpensWithTheSameHeaders) {
    LiveCaptureHarness h;
    h.startCapturing();
    // Losing the connection makes the session ask for a lease over HTTP before it opens another
    // socket. The two seconds of run() let that request go out, since respond() needs one that is
    // still unanswered.
    h.socket().failReceive(Error(Error::urlDomain, URLError::networkConnectionLost));
    h.settle();
    h.run(2);
    // The expiry is wall-clock time, so it is built from now() and not from the uptime or the time
    // since start.
    h.http->respond(200, {{"connection_id", LiveCaptureHarness::connectionID}, {"expires_at", h.time->now() + 60}});
    h.settle();

    ASSERT_EQ(h.sockets.size(), 2u);
    const auto& first = h.sockets[0]->request;
    EXPECT_EQ(first.url, "wss://lumeno.test:8443/api/device/live");
    auto header = [&](const std::string& name) {
        for (const auto& [key, value] : first.headers) {
            if (key == name) return value;
        }
        // A visible marker makes a missing header fail with a clear message and not look like an
        // empty value.
        return std::string("<missing>");
    };
    EXPECT_EQ(header("Authorization"), "Bearer device-token");
    EXPECT_EQ(header("X-Lumeno-Connection"), "conn-1");
    EXPECT_EQ(header("X-Lumeno-Capture-ID"), h.session->captureID());
    EXPECT_EQ(header("X-Lumeno-Capture-Mode"), "gated");
    // Compares the whole request, so a change to any compared part of it on reconnect fails here,
    // not just the headers looked up above.
    EXPECT_EQ(h.sockets[1]->request, first);
    EXPECT_TRUE(h.sockets[1]->resumed);
    // The recovery lease went to the service with the connection identifier and the token.
    ASSERT_EQ(h.http->exchanges.size(), 1u);
    const auto& lease = h.http->exchanges[0]->request;
    EXPECT_EQ(lease.method, "POST");
    EXPECT_EQ(lease.url, "https://lumeno.test:8443/api/device/lease");
    EXPECT_EQ(nlohmann::json::parse(*lease.body), (nlohmann::json{{"connection_id", "conn-1"}}));
}

TEST(LiveCapture, CapturesAfterReadyAndDrainsToCompletion) {
    LiveCaptureHarness h;
    h.start();
    EXPECT_TRUE(h.socket().resumed);
    EXPECT_TRUE(h.socket().sent.empty());
    EXPECT_EQ(h.audio->engines[0]->installs, 0) << "the microphone waits for the socket";

    h.ready();
    ASSERT_EQ(h.audio->engines[0]->installs, 1);
    EXPECT_EQ(h.recorder->named("audio_engine_started").size(), 1u);
    auto format = h.recorder->named("audio_format");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0].fields.at("sample_rate"), "24000.0");
    EXPECT_EQ(format[0].fields.at("capture_id"), h.session->captureID());

    // Read before the feed. Feeding does not move the clock, so this is the moment the first
    // buffer arrives and the end time its append frame must carry.
    const double capturedAt = h.time->now();
    h.feed(Sound::speech);
    // The owner hears "ready" once the first microphone buffer has arrived; the service's frame
    // alone is not enough, as the tests without audio show.
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready"));
    auto started = h.recorder->named("audio_callbacks_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].fields.at("sample_rate"), "24000");
    EXPECT_EQ(started[0].fields.at("channels"), "1");

    h.run(2, Sound::speech);
    auto messages = h.socket().messages();
    ASSERT_GE(messages.size(), 2u);
    // The first buffer produces a heartbeat before its audio, so the first append is the second
    // frame.
    EXPECT_EQ(messages[0], (nlohmann::json{{"type", "capture.heartbeat"}}));
    EXPECT_EQ(messages[1]["type"], "input_audio_buffer.append");
    EXPECT_DOUBLE_EQ(messages[1]["device_audio_ended_at"].get<double>(), capturedAt);

    h.session->stop();
    h.settle();
    EXPECT_FALSE(h.audio->engines[0]->running);
    EXPECT_EQ(h.socket().types().back(), "stop");
    // The socket stays open after "stop", because the service still has to answer with
    // "completed"; the close with 1000 follows that answer.
    EXPECT_EQ(h.socket().closeCode, std::nullopt);

    h.socket().deliver({{"type", "completed"}});
    h.run(1, Sound::none);
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "complete"));
    EXPECT_EQ(h.socket().closeCode, 1000);
    EXPECT_EQ(h.recorder->stages("capture_sample"), std::vector<std::string>{"capture_end"});
    // The local copy holds everything the microphone delivered.
    std::string expected;
    // One buffer from feed() and 20 from run(2) make 21 buffers of 4800 bytes, 100800 bytes in
    // all.
    for (int i = 0; i < 21; ++i) expected += LiveCaptureHarness::pcm(Sound::speech, 0.1);
    // (The resampler holds back a few samples, which only the next buffer would push out.)
    const std::string stored = recoveryBytes(h.folder.path() / "Recovery Audio");
    // 64 bytes are 32 samples of two bytes, the most that may be missing at the end.
    EXPECT_NEAR(static_cast<double>(stored.size()), static_cast<double>(expected.size()), 64);
    // What was stored must be an exact prefix of what was fed, so a gap or a repeated buffer fails
    // even when the length is close enough.
    EXPECT_TRUE(stored == expected.substr(0, stored.size()));
}

// A stop that comes first wins over a later "ready": no tap is installed and the stop frame is the
// one frame sent. With no microphone buffer there is no "ready" callback either, so the owner
// hears just "complete".
TEST(LiveCapture, StopBeforeReadyNeverStartsTheMicrophone) {
    LiveCaptureHarness h;
    h.start();
    h.session->stop();
    h.settle();
    h.ready();
    EXPECT_EQ(h.audio->engines[0]->installs, 0);
    EXPECT_EQ(h.socket().types(), std::vector<std::string>{"stop"});
    h.socket().deliver({{"type", "completed"}});
    h.settle();
    EXPECT_THAT(h.callbackNames(), ElementsAre("complete"));
}

TEST(LiveCapture, BuffersHandedOverBeforeStopAreStillQueued) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.run(1, Sound::speech);
    const auto before = h.socket().audio().size();
    // The audio thread hands over a buffer, then the controller stops before the queue ran it.
    h.audio->feed(LiveCaptureHarness::pcm(Sound::speech, 0.1));
    h.session->stop();
    h.settle();
    // The whole 0.1 s buffer must be uploaded: 2400 samples of two bytes are 4800 bytes. Feeding
    // through the audio fake and not through h.feed() matters, because h.feed() settles and the
    // buffer would be handled before the stop.
    EXPECT_EQ(h.socket().audio().size(), before + 4800);
    EXPECT_EQ(h.socket().types().back(), "stop");
}

TEST(LiveCapture, CancelEndsSilentlyEvenWithCallbacksInFlight) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.session->stop();
    h.settle();
    // "completed" is on its way to the session queue when the controller cancels.
    h.socket().deliver({{"type", "completed"}});
    // No settle between the delivery and the cancel, so the completion is still queued when the
    // session is cancelled. It must not surface as "complete".
    h.session->cancel();
    // Thirty simulated seconds give leftover timers the chance to fire and report something after
    // the cancel.
    h.run(30, Sound::none);
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready"));
    EXPECT_TRUE(h.recorder->named("capture_failed").empty());
    EXPECT_EQ(h.socket().closeCode, 1000);

    // cancel() after stop(), with the service silent: no time-out failure follows.
    LiveCaptureHarness g;
    g.startCapturing();
    g.session->stop();
    g.session->cancel();
    g.run(30, Sound::none);
    EXPECT_THAT(g.callbackNames(), ElementsAre("ready"));
}

// Each frame gets a session of its own, because a failure ends the one it hits. Valid JSON that is
// not an object with a string "type" is an invalid response. An error frame without a message gets
// a general text, even if it carries a code. Unknown types, an unexpected acknowledgement and a
// second "ready" are passed over.
TEST(LiveCapture, ProtocolMessagesThatEndTheSession) {
    struct Case {
        std::string frame;
        std::string failure;  // empty: the session goes on and reads the next frame
    };
    const std::vector<Case> cases = {
        {R"([1,2])", "Invalid live transcription response"},
        {R"(42)", "Invalid live transcription response"},
        {R"({"kind":"ready"})", "Invalid live transcription response"},
        {R"({"type":7})", "Invalid live transcription response"},
        {R"({"type":"error","error":{"code":"bad_audio","message":"Audio rejected"}})", "Audio rejected"},
        {R"({"type":"error"})", "Live transcription failed"},
        {R"({"type":"error","error":{"code":"stream_busy"}})", "Live transcription failed"},
        {R"({"type":"transcript.delta","text":"hi"})", ""},
        {R"({"type":"capture.failure_received"})", ""},
        {R"({"type":"ready"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        LiveCaptureHarness h;
        h.startCapturing();
        ASSERT_TRUE(h.socket().deliverText(c.frame));
        h.settle();
        if (c.failure.empty()) {
            // One receive yields one frame, so the session must arm the next receive even after a
            // frame it ignores; otherwise it would stop hearing the service.
            EXPECT_TRUE(h.socket().armed.has_value()) << "the next frame is read";
            EXPECT_EQ(h.failure, std::nullopt);
        } else {
            ASSERT_TRUE(h.failure.has_value());
            EXPECT_EQ(h.failure->localizedDescription(), c.failure);
            EXPECT_EQ(h.failure->domain(), "Lumeno");
            EXPECT_EQ(h.failure->code(), 3);
            EXPECT_EQ(h.socket().closeCode, 1000);
        }
    }
    // Not JSON at all: the parser's own message.
    LiveCaptureHarness h;
    h.startCapturing();
    h.socket().deliverText("not json");
    h.settle();
    ASSERT_TRUE(h.failure.has_value());
    // The wording belongs to the JSON library, so the test asks just for some text and does not
    // pin it.
    EXPECT_FALSE(h.failure->localizedDescription().empty());
}

TEST(LiveCapture, BinaryFramesAreReadLikeText) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.session->stop();
    h.settle();
    h.socket().deliverText(R"({"type":"completed"})", WebSocketMessage::Kind::binary);
    h.settle();
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "complete"));
}

// The revision is checked before the microphone is touched: a malformed one ends the session with
// no tap installed.
TEST(LiveCapture, ReadyWithAMalformedRevisionEndsTheSession) {
    LiveCaptureHarness h;
    h.start();
    h.ready("not-a-revision");
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->localizedDescription(), "Invalid backend revision in capture response.");
    EXPECT_EQ(h.audio->engines[0]->installs, 0);
}

// 600 * 4096 / 48000 is 51.2 s, which takes 512 buffers of 2400 samples but 2560 buffers of 480. A
// limit that counted buffers as they arrive would trip at a different duration for each size, so
// the test measures the audio fed and not the number of buffers.
TEST(LiveCapture, FullQueueStopsTheCaptureInsteadOfDroppingAudio) {
    // The queue holds about 51 s of audio (600 buffers of 4096 frames at 48 kHz) whatever size the
    // microphone's buffers have: 2048 or 4096 frames at 48 kHz as the microphone node hands them
    // over, 100 ms, or 20 ms.
    for (const int samples : {1024, 2048, 2400, 480}) {
        SCOPED_TRACE(samples);
        LiveCaptureHarness h;
        h.start();
        // Set before "ready", so that the very first frame already stays outstanding and
        // everything after it has to wait.
        h.socket().holdSends = true;
        h.ready();
        // A socket that takes no sends while the microphone keeps delivering speech.
        const std::string buffer = LiveCaptureHarness::pcm(Sound::speech, samples / 24000.0);
        double fed = 0;
        // The loop settles but does not advance the clock, so time-outs that need time to pass
        // cannot end the session first; the queue limit has to. The 60 s bound stops the loop if
        // the limit never trips.
        while (!h.failure && fed < 60) {
            h.audio->feed(buffer);
            h.settle();
            fed += samples / 24000.0;
        }
        ASSERT_TRUE(h.failure.has_value());
        EXPECT_EQ(h.failure->localizedDescription(),
                  "Audio upload stalled; microphone stopped before its buffer overflowed");
        EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "failure: Audio upload stalled; microphone stopped before "
                                                            "its buffer overflowed"));
        EXPECT_GE(fed, 600 * 4096 / 48000.0);
        // The half second of slack covers the last buffer, up to 100 ms long, and the small amount
        // already in flight or not yet queued.
        EXPECT_LT(fed, 600 * 4096 / 48000.0 + 0.5);
        EXPECT_EQ(h.socket().sent.size(), 1u) << "one send in flight, the rest waiting";
    }
}

TEST(LiveCapture, CancelKeepsTheClosingRecordsWhenTheOwnerLetsGoAtOnce) {
    LiveCaptureHarness h;
    h.startCapturing();
    // Remains valid after the session is gone, because the harness holds its own shared pointer to
    // the socket.
    FakeSocket& socket = h.socket();
    std::weak_ptr<LiveCapture> weak = h.session;
    h.session->cancel();
    // The owner lets go before the cancel's queued work has run. That work must keep the session
    // alive long enough to write its closing records and then release it: the expired weak pointer
    // below shows that no reference cycle is left.
    h.session.reset();
    h.settle();
    EXPECT_TRUE(weak.expired());
    EXPECT_THAT(h.recorder->stages("capture_sample"), ElementsAre("capture_end"));
    EXPECT_EQ(h.recorder->named("audio_engine_stopping").size(), 1u);
    EXPECT_TRUE(h.audio->engines[0]->stopped);
    EXPECT_EQ(socket.closeCode, 1000);
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready"));
}

// The owner's failure callback waits until the service has acknowledged "capture.failed", or for 2
// s if it does not answer. An acknowledgement after 0.3 s therefore gives a failure 0.3 s after
// the report.
TEST(LiveCapture, MicrophoneFailureIsReportedToTheServiceFirst) {
    struct Case {
        std::string name;
        double acknowledgedAfter;  // < 0: never acknowledged
        double failureAfter;
    };
    for (const auto& c : std::vector<Case>{{"acknowledged", 0.3, 0.3}, {"unanswered", -1, 2.0}}) {
        SCOPED_TRACE(c.name);
        LiveCaptureHarness h;
        h.start();
        h.ready();
        // No buffer within 10 s: "LumenoAudio" 5 on a ready socket.
        auto at = h.runUntil([&] { return !h.socket().sent.empty(); }, 15, Sound::none);
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(h.socket().sent.back(), R"({"type":"capture.failed","code":"audio_5"})");
        EXPECT_FALSE(h.audio->engines[0]->running);
        const double reportedAt = *at;
        if (c.acknowledgedAfter >= 0) {
            h.run(c.acknowledgedAfter, Sound::none);
            h.socket().deliver({{"type", "capture.failure_received"}});
            h.settle();
        }
        h.run(5, Sound::none);
        // The failure is the sole callback: the socket was ready, but no buffer came, so "ready"
        // was not passed on to the owner.
        ASSERT_EQ(h.callbacks.size(), 1u);
        EXPECT_EQ(h.callbacks[0].what, "failure: The selected microphone produced no audio within 10 seconds");
        // Both times come from a clock moved in 0.1 s steps, so the tolerance allows for one step
        // of error.
        EXPECT_NEAR(h.callbacks[0].at - reportedAt, c.failureAfter, 0.15);
        EXPECT_EQ(h.failure->domain(), "LumenoAudio");
        EXPECT_EQ(h.failure->code(), 5);
        EXPECT_EQ(h.socket().sent.size(), 1u) << "nothing is sent after capture.failed";
        EXPECT_EQ(h.recorder->named("capture_failed").size(), 1u);
    }
}

// An error sent by the service is not echoed back to it: the heartbeat from the first second stays
// the one frame sent. The second half shows the contrast, a local microphone failure that is
// reported because the socket is already ready.
TEST(LiveCapture, TextFailuresAndFailuresBeforeReadyAreNotReported) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.socket().deliverText(R"({"type":"error","error":{"message":"Nope"}})");
    h.settle();
    EXPECT_EQ(h.socket().types(), std::vector<std::string>{"capture.heartbeat"});
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "failure: Nope"));

    // No default microphone when the first socket becomes ready.
    LiveCaptureHarness g;
    // Device 0 stands for no default input. It is set before start(), though the fake reads its
    // settings at the time of use.
    g.audio->settings.defaultDevice = 0;
    g.start();
    g.socket().deliver({{"type", "ready"}});
    g.settle();
    // On a ready socket the missing microphone is reported.
    EXPECT_EQ(g.socket().sent, std::vector<std::string>{R"({"type":"capture.failed","code":"audio_4"})"});
    // Three seconds outlast the 2 s wait for an acknowledgement that never comes here; before that
    // the failure has not reached the owner.
    g.run(3, Sound::none);
    ASSERT_TRUE(g.failure.has_value());
    EXPECT_EQ(g.failure->localizedDescription(),
              "The system has no default microphone. Connect a microphone or select an available input.");
    EXPECT_EQ(*g.failure->string("stage"), "Select and inspect macOS default input");
}

// The platform's own error code must survive, with the failed stage and the input format added as
// fields. The tap is installed before the engine starts, so the failure path has to take it out
// again.
TEST(LiveCapture, EngineStartFailureCarriesItsStageAndFields) {
    LiveCaptureHarness h;
    h.audio->settings.startError = Error::make("NSOSStatusErrorDomain", 561015905, "cannot start");
    h.start();
    h.ready();
    h.run(3, Sound::none);
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->code(), 561015905);
    EXPECT_EQ(*h.failure->string("stage"), "Start audio engine");
    EXPECT_EQ(*h.failure->string("audio_input_format"), "1 ch, 24000 Hz, Int16, interleaved");
    EXPECT_EQ(h.audio->engines[0]->tap, nullptr) << "the failure path removes the tap";
}

// An exception thrown while the tap is installed must not escape the session's queue. It becomes
// "LumenoAudio" 1 with its stage and then takes the same path as other microphone failures:
// report, wait, callback.
TEST(LiveCapture, PlatformExceptionDuringSetupBecomesAnError) {
    LiveCaptureHarness h;
    h.audio->settings.throwOnInstall = true;
    h.start();
    h.ready();
    h.run(3, Sound::none);
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->domain(), "LumenoAudio");
    EXPECT_EQ(h.failure->code(), 1);
    EXPECT_EQ(*h.failure->string("stage"), "Install microphone tap");
    // Code 1 on a ready socket is reported.
    EXPECT_EQ(h.socket().sent, std::vector<std::string>{R"({"type":"capture.failed","code":"audio_1"})"});
}

TEST(LiveCapture, TwoFailuresInARowReportOnlyTheFirst) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.socket().deliverText(R"({"type":"error","error":{"message":"First"}})");
    h.run(1, Sound::none);
    // Calls the session directly with a late lease failure, after the first failure has ended it.
    // The second one must reach neither the owner nor the recorder.
    h.session->handleLeaseFailure(Error::make("Lumeno", 410, "gone"), h.time->uptime());
    h.run(30, Sound::none);
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "failure: First"));
    EXPECT_EQ(h.recorder->named("capture_failed").size(), 1u);
}

// The session has run for about 66 s by the end, one from startCapturing() and 65 here, so samples
// fall near 30 and 60 s and the next would be near 90 s.
TEST(LiveCapture, PeriodicSampleEveryThirtySeconds) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.run(65, Sound::speech);
    auto samples = h.recorder->named("capture_sample");
    ASSERT_EQ(samples.size(), 2u);
    for (const auto& sample : samples) {
        EXPECT_EQ(sample.fields.at("stage"), "periodic");
        EXPECT_EQ(sample.fields.at("capture_id"), h.session->captureID());
        EXPECT_TRUE(sample.fields.count("gate_input_ms"));
        EXPECT_TRUE(sample.fields.count("queue_packets_max"));
    }
    // Buffers arrive 100 ms apart, but repeated steps of 0.1 are not exact in floating point, so a
    // gap slightly under 100 ms may be written as 99.
    EXPECT_THAT(samples[0].fields.at("audio_gap_ms"), ::testing::AnyOf("99", "100"));
}

TEST(LiveCapture, HeartbeatsWhileQuiet) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.run(20, Sound::quiet);
    auto types = h.socket().types();
    // Over about 21 s of quiet, heartbeats fall near 0, 6, 12 and 18 s; a fifth would come near 24
    // s. Quiet audio is not uploaded, so the heartbeats are all the service receives.
    EXPECT_EQ(std::count(types.begin(), types.end(), "capture.heartbeat"), 4) << "the first buffer, then every ~6 s";
    EXPECT_EQ(std::count(types.begin(), types.end(), "input_audio_buffer.append"), 0);
}

// Silence here means samples that are exactly zero. It is not reported after 9.5 s and has been
// after 11 s, so the limit lies between the two. The quiet signal alternates between 2 and -2: far
// too weak for speech, yet enough to end the silence within 1.2 s.
TEST(LiveCapture, InputSilenceOnAndOff) {
    LiveCaptureHarness h;
    h.start();
    h.ready();
    h.run(9.5, Sound::zeros);
    EXPECT_EQ(h.count("silence: true"), 0u);
    h.run(1.5, Sound::zeros);
    EXPECT_EQ(h.count("silence: true"), 1u);
    h.run(5, Sound::zeros);
    EXPECT_EQ(h.count("silence: true"), 1u) << "reported once";
    h.run(1.2, Sound::quiet);
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "silence: true", "silence: false"));
    EXPECT_EQ(h.failure, std::nullopt);
}

TEST(LiveCapture, RecoveryStoreFailureStopsTheCapture) {
    LiveCaptureHarness h;
    h.startCapturing();
    // Every new segment fails once the folder is gone and replaced by a file.
    std::filesystem::remove_all(h.folder.path() / "Recovery Audio");
    // The temporary stream creates a plain file under the folder's name and closes it at the end
    // of the statement, so the store cannot create the directory again.
    std::ofstream(h.folder.path() / "Recovery Audio") << "x";
    // Seventy seconds leave time for the store to need a new segment, which is where the failure
    // shows. The capture must then end with an error and not go on without a local copy.
    h.run(70, Sound::speech);
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->domain(), "LumenoRecovery");
    EXPECT_EQ(h.failure->code(), 4);
    EXPECT_EQ(h.failure->localizedDescription(),
              "Could not preserve microphone audio locally. Capture stopped to avoid unprotected recording.");
}

}  // namespace
}  // namespace lumeno::testing
