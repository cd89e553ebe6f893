/*
 * Drives a capture session through a test harness and checks what happens when the microphone or
 * its set-up changes mid-capture. Each test injects changes through the fake audio object, lets
 * the session's queue run with settle() or run(), then reads engines, callbacks, recorded events
 * and socket messages. A change tears down the old engine and builds a new one on the same socket,
 * and "ready" comes again once the new engine delivers audio. The later tests cover the limits:
 * silence, repeated changes, stop, and a renewal in progress.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Session/LiveCaptureHarness.h"

namespace lumeno::testing {
namespace {

using ::testing::ElementsAre;
using Sound = LiveCaptureHarness::Sound;

constexpr const char* silentRebuildText =
    "Microphone configuration changed and audio did not return within 10 seconds. Check the selected input; "
    "reconnecting.";
constexpr const char* unstableText =
    "Microphone configuration did not stabilize. Check the selected input; reconnecting.";

TEST(LiveCaptureMicrophone, DeviceChangeRebuildsThePathAndAudioKeepsFlowing) {
    struct Case {
        const char* stage;
        bool fromEngine;
    };
    // The stage serves as both the trace label and the exact event stage expected, so each source
    // of a change must be recorded under its own name.
    for (const auto& c : {Case{"default_input_changed", false}, Case{"engine_configuration_changed", true}}) {
        SCOPED_TRACE(c.stage);
        LiveCaptureHarness h;
        h.startCapturing();
        h.run(1, Sound::speech);
        // Taken after a second of speech, so the later comparison counts just what is sent after
        // the change.
        const auto sentBefore = h.socket().sent.size();
        if (c.fromEngine) {
            h.audio->changeConfiguration();
        } else {
            h.audio->changeDefaultInput();
        }
        h.settle();
        EXPECT_THAT(h.recorder->stages("audio_route_changed"), ElementsAre(c.stage));
        // A fatal check, because the lines below index engines[1].
        ASSERT_EQ(h.audio->engines.size(), 2u);
        EXPECT_TRUE(h.audio->engines[0]->stopped);
        EXPECT_EQ(h.audio->engines[0]->tap, nullptr);
        EXPECT_TRUE(h.audio->observers[0]->stopped);
        EXPECT_TRUE(h.audio->engines[1]->running);
        // No second "ready" yet: the new engine runs but has delivered nothing. It follows once
        // the next run feeds speech.
        EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "reconfigure"));

        h.run(1, Sound::speech);
        EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "reconfigure", "ready"));
        // The rebuild is confined to the microphone side; the socket must neither be replaced nor
        // closed.
        EXPECT_EQ(h.sockets.size(), 1u);
        EXPECT_FALSE(h.socket().closeCode.has_value());
        EXPECT_GT(h.socket().sent.size(), sentBefore + 5) << "audio keeps reaching the service";
        EXPECT_EQ(h.recorder->named("audio_callbacks_started").size(), 2u);
        EXPECT_EQ(h.failure, std::nullopt);
    }
}

TEST(LiveCaptureMicrophone, BothSourcesOfOneChangeRebuildOnce) {
    LiveCaptureHarness h;
    h.startCapturing();
    // Both changes are raised before settle(), so the second is already waiting when the first is
    // handled. One rebuild must answer both.
    h.audio->changeConfiguration();
    h.audio->changeDefaultInput();
    h.settle();
    EXPECT_EQ(h.audio->engines.size(), 2u);
    EXPECT_EQ(h.count("reconfigure"), 1u);
    EXPECT_EQ(h.recorder->named("audio_route_changed").size(), 1u);

    // A change from the new set-up 3 s into the rebuild waits for it.
    h.advance(3);
    h.audio->changeDefaultInput();
    h.settle();
    EXPECT_EQ(h.audio->engines.size(), 2u);
    EXPECT_EQ(h.count("reconfigure"), 1u);
    h.run(1, Sound::quiet);
    EXPECT_EQ(h.failure, std::nullopt);
}

TEST(LiveCaptureMicrophone, BufferFromAReplacedEngineIsDropped) {
    LiveCaptureHarness h;
    h.startCapturing();
    // The rebuild is queued first; the old engine's buffer lands on the queue behind it.
    h.audio->changeDefaultInput();
    // The last argument picks the engine by index; 0 is the original one, which the queued rebuild
    // is about to replace.
    h.audio->feed(LiveCaptureHarness::pcm(Sound::speech, 0.1), 0);
    h.settle();
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "reconfigure")) << "no onReady from the old engine";
    h.feed(Sound::quiet);
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "reconfigure", "ready"));
}

TEST(LiveCaptureMicrophone, RebuiltMicrophoneThatStaysSilentEndsTheCapture) {
    LiveCaptureHarness h;
    h.startCapturing();
    const double changedAt = h.elapsed();
    h.audio->changeDefaultInput();
    h.settle();
    auto at = h.runUntil([&] { return !h.recorder->named("capture_failed").empty(); }, 15, Sound::none);
    ASSERT_TRUE(at.has_value());
    // The wait counts from the change itself; failures from 8.9 s to 11.1 s after it are accepted.
    EXPECT_NEAR(*at - changedAt, 10, 1.1);
    EXPECT_EQ(h.socket().sent.back(), R"({"type":"capture.failed","code":"audio_1"})");
    // The service is told first, and the session's own failure is read after some more time has
    // passed, so the clock must run on.
    h.run(3, Sound::none);
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->localizedDescription(), silentRebuildText);
}

TEST(LiveCaptureMicrophone, FourthChangeWithinAMinuteFails) {
    LiveCaptureHarness h;
    h.startCapturing();
    for (int change = 1; change <= 3; ++change) {
        h.audio->changeDefaultInput();
        h.settle();
        // Audio has to return before the next change, or that change would merely wait for the
        // unfinished rebuild. Three rounds of 5 s stay well inside the minute.
        h.run(5, Sound::quiet);  // audio returns each time
        ASSERT_EQ(h.failure, std::nullopt) << change;
    }
    // The original engine plus three rebuilds; the fourth change must fail instead of adding a
    // fifth engine.
    EXPECT_EQ(h.audio->engines.size(), 4u);
    h.audio->changeDefaultInput();
    h.run(3, Sound::none);
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->localizedDescription(), unstableText);
    EXPECT_EQ(h.failure->code(), 1);

    // A minute of flowing audio forgets earlier rebuilds.
    LiveCaptureHarness g;
    g.startCapturing();
    for (int change = 1; change <= 4; ++change) {
        g.audio->changeDefaultInput();
        g.settle();
        // Changes fall at about 0, 5, 10 and 71 s. The long third round puts the fourth change
        // more than a minute after the others, so it is allowed and the engine count reaches 1 + 4
        // = 5.
        g.run(change == 3 ? 61 : 5, Sound::quiet);
    }
    EXPECT_EQ(g.failure, std::nullopt);
    EXPECT_EQ(g.audio->engines.size(), 5u);
}

TEST(LiveCaptureMicrophone, ChangeAfterStopIsIgnored) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.session->stop();
    // Both change callbacks land on the queue behind the stop, before the drain begins.
    h.audio->changeDefaultInput();
    h.audio->changeConfiguration();
    h.settle();
    EXPECT_EQ(h.audio->engines.size(), 1u);
    EXPECT_EQ(h.count("reconfigure"), 0u);
    EXPECT_EQ(h.socket().types().back(), "stop");
}

TEST(LiveCaptureMicrophone, ChangeDuringARenewalsDrainRebuildsOnceTheDrainEnds) {
    LiveCaptureHarness h;
    h.start();
    h.ready(std::string(40, 'a'));
    h.run(1, Sound::quiet);
    FakeSocket& old = h.socket();
    // Held sends keep the old socket's queue from emptying, so the drain lasts until the test
    // releases them.
    old.holdSends = true;
    h.session->observeBackend({{"backend_revision", std::string(40, 'b')}}, h.time->uptime());
    h.settle();
    h.audio->changeDefaultInput();  // the microphone is unplugged while the old socket drains
    h.settle();
    EXPECT_EQ(h.audio->engines.size(), 1u) << "a renewal's drain is not disturbed";
    EXPECT_EQ(h.count("reconfigure"), 0u);

    // Only a rebuilt path hears the new microphone; the old one has gone quiet.
    auto speakIntoNewMicrophone = [&h](double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 10); ++i) {
            if (h.audio->engines.size() > 1) h.audio->feed(LiveCaptureHarness::pcm(Sound::speech, 0.1), 1);
            h.settle();
            h.advance(0.1);
        }
    };
    speakIntoNewMicrophone(1);
    while (!old.heldSends.empty()) {
        old.completeSend();
        h.settle();
    }
    old.deliver({{"type", "completed"}});
    h.settle();
    ASSERT_EQ(h.audio->engines.size(), 2u) << "the deferred rebuild follows the drain";
    EXPECT_EQ(h.count("reconfigure"), 1u);
    speakIntoNewMicrophone(0.5);
    h.ready(std::string(40, 'b'));
    speakIntoNewMicrophone(40);
    EXPECT_EQ(h.failure, std::nullopt);
    // Audio is 48000 bytes per second (24000 samples of 2 bytes). About 40.5 s are spoken after
    // the rebuild, so at most half a second may be missing, including what was spoken before the
    // new socket was ready.
    EXPECT_GT(h.socket().audio().size(), 40u * 48000) << "the new microphone reaches the service";
}

TEST(LiveCaptureMicrophone, StopDuringARebuildStillCompletes) {
    LiveCaptureHarness h;
    h.startCapturing();
    h.audio->changeDefaultInput();
    h.settle();  // rebuilding: the new engine has not delivered yet
    h.session->stop();
    // 15 s of silence is longer than the 10 s a rebuilt microphone is given, so this fails unless
    // stop() also ends that wait.
    h.run(15, Sound::none);  // the service takes its time to answer "stop"
    EXPECT_EQ(h.failure, std::nullopt);
    auto types = h.socket().types();
    EXPECT_EQ(types.back(), "stop");
    EXPECT_EQ(std::count(types.begin(), types.end(), "capture.failed"), 0);
    h.socket().deliver({{"type", "completed"}});
    h.settle();
    EXPECT_THAT(h.callbackNames(), ElementsAre("ready", "reconfigure", "complete"));
}

TEST(LiveCaptureMicrophone, RebuildWithoutADefaultMicrophoneFails) {
    LiveCaptureHarness h;
    h.startCapturing();
    // Set after the capture has started, so the start succeeds and the rebuild is what finds no
    // device.
    h.audio->settings.defaultDevice = 0;
    h.audio->changeDefaultInput();
    h.run(3, Sound::none);
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->localizedDescription(),
              "The system has no default microphone. Connect a microphone or select an available input.");
    EXPECT_EQ(h.socket().sent.back(), R"({"type":"capture.failed","code":"audio_4"})");
}

TEST(LiveCaptureMicrophone, ObserverCreationFailureFailsTheStart) {
    LiveCaptureHarness h;
    h.audio->settings.observerError = Error::make("LumenoAudio", 1, "Could not observe the system's microphone changes (-1).");
    h.start();
    h.ready();
    h.run(3, Sound::none);
    ASSERT_TRUE(h.failure.has_value());
    EXPECT_EQ(h.failure->localizedDescription(), "Could not observe the system's microphone changes (-1).");
    // The engine object has been created by then, but it must not be left running when the start
    // fails.
    EXPECT_FALSE(h.audio->engines[0]->running);
}

}  // namespace
}  // namespace lumeno::testing
