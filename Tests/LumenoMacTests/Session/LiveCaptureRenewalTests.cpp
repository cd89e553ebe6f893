/*
 * Checks how a capture survives the replacement of its socket, either by a planned renewal or by
 * recovery from a network failure. In a renewal the old socket drains, gets "stop", answers
 * "completed" and gives way to a new one; in a recovery the socket is dropped at once and a fresh
 * lease is requested with growing pauses. In both cases audio captured meanwhile is held and
 * replayed when the new socket is ready, ahead of live audio. The tests play the service by hand:
 * they answer lease requests, deliver messages and complete sends, calling settle() so the session
 * can react. Several compare the bytes sent with the locally stored recovery audio to show that
 * nothing is lost or repeated.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RotationBuffer.h"
#include "Session/LiveCaptureHarness.h"

namespace lumeno::testing {
namespace {

using ::testing::ElementsAre;
using Sound = LiveCaptureHarness::Sound;

// Revisions of the accepted length, 40 characters; a short one such as "xyz" is refused as
// malformed further down.
const std::string revisionA(40, 'a');
const std::string revisionB(40, 'b');
const std::string revisionC(40, 'c');

// A failure that the session treats as retryable while the microphone runs; it is recorded with
// code -1005.
Error connectionLost() { return Error(Error::urlDomain, URLError::networkConnectionLost); }

// An acceptable answer to a lease request: it names the harness's own connection and expires in
// the future. The time is read at the call, so build it right before responding.
nlohmann::json validLease(LiveCaptureHarness& h) {
    return {{"connection_id", LiveCaptureHarness::connectionID}, {"expires_at", h.time->now() + 60}};
}

// Completes held sends one by one until none is left (each completion lets the next frame go).
void releaseSends(FakeSocket& socket, LiveCaptureHarness& h) {
    while (!socket.heldSends.empty()) {
        socket.completeSend();
        // Needed inside the loop: the next frame is handed to the socket when the session handles
        // this completion, so without it the loop could end with frames still queued.
        h.settle();
    }
}

// Joins the stored audio of all files into one byte run that can be compared with what the sockets
// sent. The first 44 bytes of each file are skipped, and a file no longer than that adds nothing.
std::string recoveryBytes(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    // Directory iteration has no defined order, and the audio must be joined in the order of the
    // file names.
    std::sort(files.begin(), files.end());
    std::string pcm;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() > 44) pcm += bytes.substr(44);
    }
    return pcm;
}

// A capture on revision A whose lease renewal reports revision B: a renewal starts and drains the old socket.
void startDeploymentRenewal(LiveCaptureHarness& h) {
    h.start();
    h.ready(revisionA);
    h.run(1, Sound::quiet);
    h.session->observeBackend({{"backend_revision", revisionB}}, h.time->uptime());
    h.settle();
}

// Tells live audio from replayed audio: live messages carry at least one of these capture times,
// replayed ones carry neither.
bool hasTimes(const nlohmann::json& message) {
    return message.contains("device_audio_ended_at") || message.contains("device_speech_started_at");
}

TEST(LiveCaptureRenewal, ScheduledRenewalDrainsReconnectsAndReplays) {
    LiveCaptureHarness h;
    h.startCapturing();
    // Stops 1.5 s short of the 1140 s mark, so sends can be held before the renewal begins. The
    // next 3 s cross the mark while speech is being captured.
    h.run(1138.5, Sound::quiet);
    FakeSocket& old = h.socket();
    old.holdSends = true;
    h.run(3, Sound::speech);  // the renewal starts at the tick after 1140 s
    ASSERT_THAT(h.recorder->stages("capture_rotation"), ElementsAre("scheduled"));
    EXPECT_EQ(h.count("rotate"), 1u);

    // Lets the queued audio go out and then "stop", which has to come exactly once and last.
    releaseSends(old, h);
    auto oldTypes = old.types();
    EXPECT_EQ(oldTypes.back(), "stop");
    EXPECT_EQ(std::count(oldTypes.begin(), oldTypes.end(), "stop"), 1);
    EXPECT_FALSE(old.closeCode.has_value()) << "the old socket waits for completed";

    h.run(1, Sound::speech);  // still captured into the rotation buffer
    EXPECT_EQ(old.types().size(), oldTypes.size()) << "nothing after stop";
    old.deliver({{"type", "completed"}});
    h.settle();
    ASSERT_EQ(h.sockets.size(), 2u);
    // A planned renewal closes with 1000; a socket dropped after a network failure gets 1001 in
    // the tests below.
    EXPECT_EQ(old.closeCode, 1000);
    FakeSocket& fresh = h.socket();
    EXPECT_TRUE(fresh.resumed);
    EXPECT_TRUE(fresh.sent.empty()) << "nothing but pings before ready";

    // Speech captured before ready() cannot be sent yet, so it adds to the audio that must be
    // replayed.
    h.run(0.5, Sound::speech);
    h.ready();
    h.run(0.5, Sound::speech);

    auto messages = fresh.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0]["type"], "capture.heartbeat");
    // Replayed audio first (no capture times), then live audio (with them).
    std::size_t i = 1;
    while (i < messages.size() && !hasTimes(messages[i])) {
        EXPECT_EQ(messages[i]["type"], "input_audio_buffer.append");
        ++i;
    }
    EXPECT_GT(i, 1u) << "held audio was replayed";
    ASSERT_LT(i, messages.size()) << "live audio follows";
    for (; i < messages.size(); ++i) EXPECT_TRUE(hasTimes(messages[i])) << i;

    EXPECT_THAT(h.recorder->stages("capture_rotation"), ElementsAre("scheduled", "completed"));
    EXPECT_EQ(h.count("ready"), 2u);
    // A planned renewal must not be shown to the user as a network problem.
    EXPECT_FALSE(h.firstAt("network: ").has_value());
    EXPECT_EQ(h.failure, std::nullopt);

    // Nothing lost, nothing twice: the two sockets carry one unbroken run of the captured audio.
    h.session->stop();
    h.settle();
    h.socket().deliver({{"type", "completed"}});
    h.settle();
    const std::string sent = old.audio() + fresh.audio();
    const std::string stored = recoveryBytes(h.folder.path() / "Recovery Audio");
    // Speech ran for 3 + 1 + 0.5 + 0.5 = 5 s. At 4800 bytes per 100 ms that is 50 * 4800 = 240000
    // bytes, and up to 64 bytes may be missing.
    ASSERT_GE(sent.size(), 50u * 4800 - 64) << "all 5 s of speech were sent";
    ASSERT_GE(stored.size(), sent.size());
    // The sent audio must equal the tail of the stored audio, since the quiet start is stored but
    // need not be sent. A gap or a repeat at the seam between the sockets would shift the bytes
    // and break the match.
    EXPECT_TRUE(stored.substr(stored.size() - sent.size()) == sent);
}

// The service's "completed" can come before the socket reports "stop" written: the old socket is closed
// with that send outstanding, and its late "cancelled" is the old socket's, not a failure of the new one.
TEST(LiveCaptureRenewal, ACompletedThatOvertakesTheLastSendStillRenews) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.run(1138.5, Sound::quiet);
    FakeSocket& old = h.socket();
    old.holdSends = true;
    h.run(3, Sound::speech);
    // Runs until "stop" is the one send still outstanding. The check inside fails the test if the
    // held sends run out first, instead of completing a send that does not exist.
    while (!(old.heldSends.size() == 1 && old.types().back() == "stop")) {
        ASSERT_FALSE(old.heldSends.empty());
        old.completeSend();
        h.settle();
    }
    old.deliver({{"type", "completed"}});
    h.settle();
    ASSERT_EQ(h.sockets.size(), 2u);
    EXPECT_EQ(old.closeCode, 1000);
    h.run(0.5, Sound::speech);
    h.ready();
    h.run(0.5, Sound::speech);
    EXPECT_THAT(h.recorder->stages("capture_rotation"), ElementsAre("scheduled", "completed"));
    EXPECT_EQ(h.count("ready"), 2u);
    // The cancelled send of the closed socket must not appear as a network interruption.
    EXPECT_FALSE(h.firstAt("network: ").has_value());
    EXPECT_EQ(h.failure, std::nullopt);
    EXPECT_FALSE(h.socket().messages().empty());
}

TEST(LiveCaptureRenewal, BackendDeploymentRenewsOncePerConnection) {
    LiveCaptureHarness h;
    h.start();
    // A time before the socket was ready; the half second that follows keeps it clearly apart from
    // the moment of ready().
    const double beforeReady = h.time->uptime();
    h.advance(0.5);
    h.ready(revisionA);
    h.run(1, Sound::quiet);

    // None of these four answers may start a renewal: the current revision, no revision, a null
    // revision, and a new revision whose time lies before the socket became ready.
    h.session->observeBackend({{"backend_revision", revisionA}}, h.time->uptime());
    h.session->observeBackend(nlohmann::json::object(), h.time->uptime());
    h.session->observeBackend({{"backend_revision", nullptr}}, h.time->uptime());
    h.session->observeBackend({{"backend_revision", revisionB}}, beforeReady);
    h.settle();
    EXPECT_TRUE(h.recorder->stages("capture_rotation").empty());

    h.session->observeBackend({{"backend_revision", revisionB}}, h.time->uptime());
    h.settle();
    // A further revision reported while the renewal is under way must not start a second one.
    h.session->observeBackend({{"backend_revision", revisionC}}, h.time->uptime());
    h.settle();
    EXPECT_THAT(h.recorder->stages("capture_rotation"), ElementsAre("backend_deployed"));
    EXPECT_EQ(h.count("rotate"), 1u);

    EXPECT_EQ(h.socket().types().back(), "stop");
    h.socket().deliver({{"type", "completed"}});
    h.settle();
    h.ready(revisionB);
    h.run(1, Sound::quiet);
    // The new socket reported revision B when it became ready, so the same revision is no longer a
    // change.
    h.session->observeBackend({{"backend_revision", revisionB}}, h.time->uptime());
    h.settle();
    EXPECT_THAT(h.recorder->stages("capture_rotation"), ElementsAre("backend_deployed", "completed"));

    // A malformed revision in a renewal answer ends the session.
    h.session->observeBackend({{"backend_revision", "xyz"}}, h.time->uptime());
    h.settle();
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->localizedDescription(), "Invalid backend revision in capture response.");
}

TEST(LiveCaptureRenewal, NetworkOutageRetriesWithBackoffForAtMostFortyFiveSeconds) {
    LiveCaptureHarness h;
    h.startCapturing();
    // Makes the lease requests fail by themselves, so the retries run on with no answer from the
    // test.
    h.http->autoFail = Error(Error::urlDomain, URLError::cannotConnectToHost);
    const double interruptedAt = h.time->uptime();
    h.socket().failReceive(connectionLost());
    h.settle();
    EXPECT_EQ(h.socket().closeCode, 1001);

    auto failedAt = h.runUntil([&] { return h.failure.has_value(); }, 60, Sound::quiet);
    ASSERT_TRUE(failedAt.has_value());
    EXPECT_EQ(h.failure->localizedDescription(),
              "Network recovery timed out after 45 seconds. Capture stopped; recent audio is available locally.");

    std::vector<double> attempts;
    for (const auto& exchange : h.http->exchanges) attempts.push_back(exchange->sentAt - interruptedAt);
    // The pauses are 1, 2, 4 and then 8 s each, giving 1, 3, 7, 15, 23, 31 and 39 s after the
    // interruption. The next attempt would fall at 47 s, past the 45 s limit, so there are seven.
    const std::vector<double> expected = {1, 3, 7, 15, 23, 31, 39};  // 1, 2, 4, 8, 8 … s apart
    ASSERT_EQ(attempts.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(attempts[k], expected[k], 0.15) << k;
    EXPECT_NEAR(h.time->uptime() - interruptedAt, 45, 0.15);

    // One notice for the interruption itself and one for each of the seven failed attempts, eight
    // in all.
    EXPECT_EQ(h.count(std::string("network: ") + LiveCapture::networkReconnectingText), expected.size() + 1);
    auto stages = h.recorder->stages("capture_rotation");
    EXPECT_EQ(stages.front(), "network_receive");
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "network_lease_acquire"), 7);
    // Without a lease no new socket may be opened.
    EXPECT_EQ(h.sockets.size(), 1u);
}

TEST(LiveCaptureRenewal, RecoveryOpensANewSocketAndReplaysHeldAudio) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.run(1, Sound::speech);
    FakeSocket& old = h.socket();
    old.failReceive(connectionLost());
    h.settle();
    EXPECT_EQ(old.closeCode, 1001);
    auto failureFields = h.recorder->named("capture_rotation").at(0).fields;
    EXPECT_EQ(failureFields.at("stage"), "network_receive");
    EXPECT_EQ(failureFields.at("code"), "-1005");

    // The first lease request goes out 1 s after the interruption, so after 1.5 s exactly one is
    // waiting for an answer.
    h.run(1.5, Sound::speech);
    ASSERT_EQ(h.http->pending(), 1u);
    h.http->respond(200, validLease(h));
    h.settle();
    ASSERT_EQ(h.sockets.size(), 2u);
    h.run(0.5, Sound::speech);
    h.ready();
    h.run(0.5, Sound::speech);

    EXPECT_THAT(h.callbackNames(),
                ElementsAre("ready", std::string("network: ") + LiveCapture::networkReconnectingText, "ready",
                            std::string("network: ") + LiveCapture::networkRestoredText));
    EXPECT_THAT(h.recorder->stages("capture_rotation"), ElementsAre("network_receive", "completed"));
    auto messages = h.socket().messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0]["type"], "capture.heartbeat");
    // The first message after the heartbeat is held audio, without times; the last is live audio,
    // with them.
    EXPECT_FALSE(hasTimes(messages[1]));
    EXPECT_TRUE(hasTimes(messages.back()));
    // A late answer from the abandoned socket changes nothing.
    EXPECT_FALSE(old.failReceive(connectionLost()));
    EXPECT_EQ(h.failure, std::nullopt);
}

TEST(LiveCaptureRenewal, LongOutageWithSpeechReplaysEverythingWhateverTheBufferSize) {
    // Buffers as the microphone node hands them over (2048 or 4096 frames at 48 kHz), and 100 ms.
    for (const int samples : {1024, 2048, 2400}) {
        SCOPED_TRACE(samples);
        LiveCaptureHarness h;
        h.startCapturing();
        // Samples count at 24000 per second: 1024 of them last about 43 ms and 2400 last 100 ms.
        // Sizes that do not divide evenly into 100 ms show whether bytes get lost where buffers
        // are joined or split.
        const double seconds = samples / 24000.0;
        const std::string buffer = LiveCaptureHarness::pcm(Sound::speech, seconds);
        auto speak = [&](double duration) {
            for (double spoken = 0; spoken < duration && !h.failure; spoken += seconds) {
                h.audio->feed(buffer);
                h.settle();
                h.advance(seconds);
            }
        };
        speak(1);
        FakeSocket& old = h.socket();
        old.failReceive(connectionLost());
        h.settle();
        const double outageStarted = h.elapsed();
        // Every attempt fails until the last one the 45-second window allows, which gets through.
        h.http->autoFail = Error(Error::urlDomain, URLError::cannotConnectToHost);
        // Covers the attempts at 1 to 31 s, which all fail. The failure is then lifted before the
        // one at 39 s, which stays pending until it is answered.
        speak(38.5);
        h.http->autoFail.reset();
        // Speaks up to 44 s after the outage began. The remainder is computed from the clock
        // because whole buffers can overshoot the 38.5 s asked for.
        speak(44 - (h.elapsed() - outageStarted));
        ASSERT_EQ(h.http->pending(), 1u);
        h.http->respond(200, validLease(h));
        h.settle();
        ASSERT_EQ(h.sockets.size(), 2u);
        speak(0.5);
        // Ready comes at about 44.5 s, just inside the 45 s window, so nearly the longest possible
        // outage has to be replayed.
        h.ready();
        EXPECT_EQ(h.failure, std::nullopt);
        speak(1);
        h.session->stop();
        h.settle();
        h.socket().deliver({{"type", "completed"}});
        h.settle();
        ASSERT_EQ(h.failure, std::nullopt);
        EXPECT_EQ(h.callbackNames().back(), "complete");

        // Everything captured reached the service once, in order, the outage included.
        const std::string sent = old.audio() + h.socket().audio();
        const std::string stored = recoveryBytes(h.folder.path() / "Recovery Audio");
        // The new socket carries the outage of about 44.5 s and 1 s of live speech, so it must
        // hold more than 44 * 48000 = 2112000 bytes.
        EXPECT_GT(h.socket().audio().size(), 44u * 48000);
        ASSERT_GE(stored.size(), sent.size());
        EXPECT_LE(stored.size() - sent.size(), 2u * 48000) << "only the quiet start was held back by the gate";
        EXPECT_TRUE(stored.substr(stored.size() - sent.size()) == sent);
    }
}

TEST(LiveCaptureRenewal, RenewalWhoseOldSocketNeverCompletesTimesOutAsARenewal) {
    LiveCaptureHarness h;
    startDeploymentRenewal(h);
    const double renewalStarted = h.elapsed();
    // The old socket takes the rest of the queue and "stop", but never answers "completed".
    auto at = h.runUntil([&] { return h.failure.has_value(); }, 60, Sound::quiet);
    ASSERT_TRUE(at.has_value());
    // The text has to be the one for renewals, not the network recovery text, because no network
    // failure took place.
    EXPECT_EQ(h.failure->localizedDescription(), "Connection renewal timed out; capture stopped");
    EXPECT_GT(*at - renewalStarted, 45);
    EXPECT_LE(*at - renewalStarted, 46.2);
}

TEST(LiveCaptureRenewal, InvalidLeaseAnswersEndTheSession) {
    struct Case {
        std::string name;
        std::function<nlohmann::json(LiveCaptureHarness&)> answer;
    };
    // Each answer is wrong in one respect and otherwise usable, so each check on the lease is
    // tried by itself.
    const std::vector<Case> cases = {
        {"another connection", [](LiveCaptureHarness& h) {
             return nlohmann::json{{"connection_id", "conn-2"}, {"expires_at", h.time->now() + 60}};
         }},
        {"already expired", [](LiveCaptureHarness& h) {
             return nlohmann::json{{"connection_id", "conn-1"}, {"expires_at", h.time->now() - 1}};
         }},
        {"expiry not a number", [](LiveCaptureHarness&) {
             return nlohmann::json{{"connection_id", "conn-1"}, {"expires_at", "soon"}};
         }},
        {"no connection", [](LiveCaptureHarness& h) { return nlohmann::json{{"expires_at", h.time->now() + 60}}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveCaptureHarness h;
        h.startCapturing();
        h.socket().failReceive(connectionLost());
        // Two seconds pass the first retry at 1 s, so a lease request is waiting for the answer
        // below.
        h.run(2, Sound::quiet);
        h.http->respond(200, c.answer(h));
        h.settle();
        ASSERT_TRUE(h.failure.has_value());
        EXPECT_EQ(h.failure->localizedDescription(), "Invalid capture lease response during network recovery");
        EXPECT_EQ(h.sockets.size(), 1u);
    }
}

TEST(LiveCaptureRenewal, NonRetryableLeaseAnswerEndsTheRecovery) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.socket().failReceive(connectionLost());
    h.run(2, Sound::quiet);
    h.http->respond(403, {{"error", "Feed disabled"}, {"code", "feed_disabled"}});
    h.settle();
    ASSERT_TRUE(h.failure.has_value());
    // The 403 ends the recovery at once and its status becomes the failure's code, unlike a
    // refused connection, which is retried.
    EXPECT_EQ(h.failure->code(), 403);
}

TEST(LiveCaptureRenewal, HeldAudioBeyondFiftySecondsEndsTheSession) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.socket().failReceive(connectionLost());
    h.settle();
    // A backlog of microphone audio arrives faster than real time while no socket is ready.
    for (int k = 0; k < 55 && !h.failure; ++k) {
        // Each round adds 1 s of audio but only 0.2 s of time. The 50 s limit is reached after
        // about 10 s, long before the 45 s recovery limit could end the session instead.
        h.feed(Sound::speech, 1.0);
        h.advance(0.2);
    }
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->domain(), RotationBuffer::errorDomain);
    EXPECT_EQ(h.failure->code(), RotationBuffer::overflowCode);
    EXPECT_EQ(h.failure->localizedDescription(), RotationBuffer::overflowMessage);
}

TEST(LiveCaptureRenewal, StopDuringRecoveryDrainsOnTheNewSocket) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.socket().failReceive(connectionLost());
    h.run(1, Sound::speech);
    h.session->stop();
    h.settle();
    h.run(1, Sound::none);
    ASSERT_EQ(h.http->pending(), 1u);
    // A timeout is retryable, and stop() must not change that. The next attempt follows 2 s later,
    // so the 3 s run below leaves a new request pending.
    h.http->failLatest(Error(Error::urlDomain, URLError::timedOut));
    h.settle();
    h.run(3, Sound::none);
    h.http->respond(200, validLease(h));
    h.settle();
    ASSERT_EQ(h.sockets.size(), 2u);
    h.ready();
    // Order matters here: heartbeat, then the audio held since the interruption, then "stop". Sent
    // any earlier, "stop" would cut off the held audio.
    auto types = h.socket().types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "capture.heartbeat");
    EXPECT_EQ(types[1], "input_audio_buffer.append");
    EXPECT_EQ(types.back(), "stop");
    h.socket().deliver({{"type", "completed"}});
    h.settle();
    // After stop() the user sees the finishing notice, with neither a second "ready" nor a
    // restored notice before "complete".
    EXPECT_THAT(h.callbackNames(),
                ElementsAre("ready", std::string("network: ") + LiveCapture::networkReconnectingText,
                            std::string("network: ") + LiveCapture::networkFinishingText, "complete"));
}

TEST(LiveCaptureRenewal, NetworkFailureWithoutARunningMicrophoneEndsTheSession) {
    // After stop(), outside a renewal, a dropped socket is not bridged.
    LiveCaptureHarness h;
    h.startCapturing();
    h.session->stop();
    h.settle();
    h.socket().failReceive(connectionLost());
    h.settle();
    ASSERT_TRUE(h.failure.has_value());
    // The original error reaches the caller with its own code instead of a recovery text.
    EXPECT_EQ(h.failure->code(), URLError::networkConnectionLost);
}

TEST(LiveCaptureRenewal, ServiceErrorsThatAskForANewConnection) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.socket().deliverText(R"({"type":"error","error":{"code":"provider_retry"}})");
    h.settle();
    auto rotations = h.recorder->named("capture_rotation");
    ASSERT_EQ(rotations.size(), 1u);
    EXPECT_EQ(rotations[0].fields.at("stage"), "network_provider");
    EXPECT_EQ(h.failure, std::nullopt);

    // During the recovery, "stream_busy" on the new socket is one more interruption.
    h.run(2, Sound::quiet);
    h.http->respond(200, validLease(h));
    h.settle();
    // Arrives before the new socket was ever ready, so it must count as another interruption in
    // the same recovery and not as a fatal error.
    h.socket().deliverText(R"({"type":"error","error":{"code":"stream_busy","message":"busy"}})");
    h.settle();
    EXPECT_THAT(h.recorder->stages("capture_rotation"), ElementsAre("network_provider", "network_stream_busy"));
    EXPECT_EQ(h.failure, std::nullopt);
}

TEST(LiveCaptureRenewal, LeaseRenewalFailuresFromTheController) {
    struct Case {
        std::string name;
        Error error;
        bool sentBeforeReady;
        std::string outcome;  // "ignored", "recovery" or "failure"
    };
    // The status alone does not decide: a plain 403 is final, while a 409 marked "lease_expired"
    // leads to recovery because a new lease can replace the old one.
    const std::vector<Case> cases = {
        {"retryable", connectionLost(), false, "recovery"},
        {"retryable, sent before the socket was ready", connectionLost(), true, "ignored"},
        {"feed switched off", Error::make("Lumeno", 403, "Feed disabled"), false, "failure"},
        {"lease expired", Error::make("Lumeno", 409, "expired", {{Error::lumenoCodeKey, "lease_expired"}}), false,
         "recovery"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveCaptureHarness h;
        h.start();
        const double beforeReady = h.time->uptime();
        h.advance(0.5);
        h.ready();
        h.run(1, Sound::quiet);
        // The second argument is the time the failed request was sent. A failure from before the
        // socket was ready says nothing about the present connection and is ignored.
        h.session->handleLeaseFailure(c.error, c.sentBeforeReady ? beforeReady : h.time->uptime());
        h.settle();
        auto stages = h.recorder->stages("capture_rotation");
        if (c.outcome == "ignored") {
            EXPECT_TRUE(stages.empty());
            EXPECT_EQ(h.failure, std::nullopt);
        } else if (c.outcome == "recovery") {
            EXPECT_THAT(stages, ElementsAre("network_lease"));
            EXPECT_EQ(h.failure, std::nullopt);
            // A second retryable failure inside the active recovery is ignored.
            h.session->handleLeaseFailure(connectionLost(), h.time->uptime());
            h.settle();
            EXPECT_EQ(h.recorder->stages("capture_rotation").size(), 1u);
        } else {
            ASSERT_TRUE(h.failure.has_value());
            EXPECT_EQ(h.failure->code(), c.error.code());
        }
    }
}

TEST(LiveCaptureRenewal, InterruptionDuringARenewalKeepsTheEpisodeWindow) {
    LiveCaptureHarness h;
    startDeploymentRenewal(h);
    const double rotationAt = h.time->uptime();
    h.socket().holdSends = true;  // the old socket never finishes its drain…
    h.run(20, Sound::quiet);
    h.socket().failReceive(connectionLost());  // …and drops 20 s into the renewal
    h.settle();
    h.http->autoFail = Error(Error::urlDomain, URLError::cannotConnectToHost);
    auto at = h.runUntil([&] { return h.failure.has_value(); }, 40, Sound::quiet);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(h.failure->localizedDescription(),
              "Network recovery timed out after 45 seconds. Capture stopped; recent audio is available locally.");
    // The 45 s count from the start of the renewal, not from the drop 20 s later. A window
    // restarted at the drop would end at 65 s, beyond the 20 + 40 = 60 s this test waits.
    EXPECT_NEAR(h.time->uptime() - rotationAt, 45, 1.15);
}

TEST(LiveCaptureRenewal, RenewalThatNeverEndsTimesOut) {
    LiveCaptureHarness h;
    startDeploymentRenewal(h);
    h.run(10, Sound::quiet);
    // The wall clock jumps (NTP, suspend): the renewal has taken longer than 45 s by its own clock.
    h.time->shiftWallClock(40);
    // By the wall clock the renewal is now about 10 + 40 + 1.1 = 51.1 s old, though just 11.1 s
    // were run. The short run gives the session time to notice.
    h.run(1.1, Sound::quiet);
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->localizedDescription(), "Connection renewal timed out; capture stopped");
}

}  // namespace
}  // namespace lumeno::testing
