#include <gtest/gtest.h>

#include "Controller/ControllerHarness.h"
#include "DiagnosticEvidence.h"

namespace lumeno::testing {
namespace {

using nlohmann::json;
using Item = StatusMenu::Item;

TEST(ListeningLoop, LaunchWithTokenStartsListeningAfterOneSecond) {
    ControllerHarness h;
    h.launch();
    EXPECT_TRUE(h.menu->attached());
    EXPECT_TRUE(h.menu->entry(Item::connect).hidden);
    EXPECT_EQ(h.service->token(), "device-token");
    EXPECT_EQ(h.recorder->events.at(0).first, "application_ready");
    EXPECT_EQ(h.recorder->events.at(0).second.at("os"), "Debian GNU/Linux 12");
    EXPECT_TRUE(h.alerts->shown.empty());

    h.time->advance(0.99);
    EXPECT_TRUE(h.service->requests.empty());
    EXPECT_FALSE(h.app->desiredListening());
    h.time->advance(0.01);
    EXPECT_TRUE(h.app->desiredListening());
    EXPECT_EQ(h.status(), "Requesting microphone…");
    auto* preference = h.service->next("PUT", "/api/device/preference");
    ASSERT_NE(preference, nullptr);
    EXPECT_EQ(preference->body, json({{"enabled", true}}));
    EXPECT_EQ(preference->timeout, 15);

    h.service->answer("PUT", "/api/device/preference", json::object());
    auto* lease = h.service->next("POST", "/api/device/lease");
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(lease->body, json({{"connection_id", h.app->connectionID()}}));
    EXPECT_EQ(h.app->connectionID().size(), 32u);
    EXPECT_EQ(h.app->connectionID().find_first_not_of("0123456789ABCDEF"), std::string::npos);

    h.service->answer("POST", "/api/device/lease", json::object());
    EXPECT_TRUE(h.app->listening());
    EXPECT_TRUE(h.app->hasEstablishedLease());
    ASSERT_EQ(h.sessions->sessions.size(), 1u);
    const auto session = h.sessions->sessions[0];
    EXPECT_EQ(session->token, "device-token");
    EXPECT_EQ(session->connectionID, h.app->connectionID());
    EXPECT_EQ(session->starts, 1);
    EXPECT_EQ(h.statuses, (std::vector<std::string>{"Requesting microphone…", "Connecting microphone…",
                                                    "Connecting live transcription…"}));

    h.deliver(session->callbacks.onReady);
    EXPECT_EQ(h.status(), "Listening");
    EXPECT_EQ(h.menu->icon(), StatusMenu::Icon::waveform);
}

TEST(ListeningLoop, StartListeningWithoutTokenChangesNothingAndTwiceAsksOnce) {
    ControllerHarness none(std::nullopt);
    none.run([&] { none.app->startListening(); });
    EXPECT_EQ(none.app->statusRevision(), 0);
    EXPECT_FALSE(none.app->desiredListening());
    EXPECT_TRUE(none.service->requests.empty());

    ControllerHarness h;
    h.service->setToken("device-token");
    h.run([&] {
        h.app->startListening();
        h.app->startListening();
    });
    EXPECT_EQ(h.permission->requests, 1);
    EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), 1u);
}

TEST(ListeningLoop, StartListeningIsRefusedDuringUpdateRestartOrQuit) {
    ControllerHarness h;
    h.service->setToken("device-token");
    h.relaunchRunning = true;
    h.run([&] { h.app->startListening(); });
    EXPECT_FALSE(h.app->desiredListening());
    EXPECT_EQ(h.permission->requests, 0);
}

TEST(ListeningLoop, LeaseFailuresBeforeAnyLeaseBackOffWithEarlyTexts) {
    struct Step {
        double delay;
        const char* text;
    };
    const std::vector<Step> steps = {
        {1, "Connecting… retrying in 1s"},
        {2, "Connecting… retrying in 2s"},
        {4, "Connection unavailable. Retrying in 4s…"},
        {8, "Connection unavailable. Retrying in 8s…"},
    };
    ControllerHarness h;
    h.launch();
    h.time->advance(1);
    std::int64_t attempt = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        h.service->answer("PUT", "/api/device/preference", json::object());
        ASSERT_TRUE(h.service->answer("POST", "/api/device/lease", ControllerHarness::offline()));
        EXPECT_EQ(h.status(), step.text);
        EXPECT_EQ(h.app->reconnectAttempt(), ++attempt);
        EXPECT_EQ(h.menu->icon(), StatusMenu::Icon::microphoneFailed);
        EXPECT_EQ(h.menu->iconDescription(), "Microphone capture failed");
        const auto before = h.service->count("PUT", "/api/device/preference");
        h.time->advance(step.delay - 0.01);
        EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), before);
        h.time->advance(0.02);
        EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), before + 1);
    }
    EXPECT_EQ(h.recorder->count("capture_reconnect"), steps.size());
    EXPECT_FALSE(h.app->hasEstablishedLease());
    EXPECT_TRUE(h.sessions->sessions.empty());
}

TEST(ListeningLoop, RetryAfterAnEstablishedLeaseShowsTheErrorSummary) {
    ControllerHarness h;
    const auto session = h.listen();
    ASSERT_TRUE(session);
    const auto error = ControllerHarness::serviceError(500, "Service unavailable");
    h.deliver([&] { session->callbacks.onFailure(error); });
    EXPECT_EQ(h.status(), DiagnosticEvidence::summary(error) + ". Retrying in 1s…");
    EXPECT_EQ(session->cancels, 1);
    EXPECT_FALSE(h.app->listening());
    EXPECT_EQ(h.service->count("DELETE", h.leasePath()), 0u);
    ASSERT_TRUE(h.app->lastCaptureFailure());
    EXPECT_NE(h.app->lastCaptureFailure()->find("\n" + DiagnosticEvidence::details(error)), std::string::npos);
}

TEST(ListeningLoop, RetryTextJoinsTheSummaryWithOnePeriod) {
    struct Case {
        const char* summary;
        const char* status;
    };
    const Case cases[] = {
        {"Capture ended", "Capture ended. Retrying in 1s…"},
        {"The system has no default microphone. Connect a microphone or select an available input.",
         "The system has no default microphone. Connect a microphone or select an available input. Retrying in 1s…"},
        {"Microphone changed…", "Microphone changed… Retrying in 1s…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        ControllerHarness h;
        const auto session = h.listen();
        ASSERT_TRUE(session);
        h.deliver([&] { session->callbacks.onFailure(Error::make("LumenoAudio", 4, c.summary)); });
        EXPECT_EQ(h.status(), c.status);
    }
}

TEST(ListeningLoop, RejectedTokenStopsClearsTheTokenAndSchedulesNothing) {
    for (const std::int64_t code : {401, 410, 422}) {
        SCOPED_TRACE(code);
        ControllerHarness h;
        h.launch();
        h.time->advance(1);
        h.service->answer("PUT", "/api/device/preference", json::object());
        h.service->answer("POST", "/api/device/lease", ControllerHarness::serviceError(code, "Device was revoked"));
        EXPECT_EQ(h.status(), "Device was revoked");
        EXPECT_FALSE(h.app->desiredListening());
        EXPECT_FALSE(h.service->token());
        EXPECT_EQ(h.keychain->stored, "device-token");
        EXPECT_FALSE(h.menu->entry(Item::connect).hidden);
        EXPECT_FALSE(h.app->reconnectPending());
        const auto sent = h.service->requests.size();
        h.time->advance(120);
        EXPECT_EQ(h.service->requests.size(), sent);
        EXPECT_EQ(h.service->count("DELETE", h.leasePath()), 0u);
    }
}

TEST(ListeningLoop, RejectedTokenFromARunningSessionCancelsIt) {
    ControllerHarness h;
    const auto session = h.listen();
    h.deliver([&] { session->callbacks.onFailure(ControllerHarness::serviceError(401, "Unauthorized")); });
    EXPECT_EQ(session->cancels, 1);
    EXPECT_FALSE(h.app->live());
    EXPECT_FALSE(h.menu->entry(Item::connect).hidden);
    EXPECT_EQ(h.status(), "Unauthorized");
}

TEST(ListeningLoop, FeedDisabledWaitsInTheLongPoll) {
    struct Case {
        const char* name;
        double answeredAfter;
        Result<json> answer;
        double nextPollAfter;  // after the answer
    };
    const std::vector<Case> cases = {
        {"quick false", 0.2, json{{"enabled", false}}, 0.8},
        {"held false", 25, json{{"enabled", false}}, 0},
        {"missing", 0.5, json::object(), 0.5},
        {"not a boolean", 0.1, json{{"enabled", "yes"}}, 0.9},
        // The poll itself refused because the feed is off: still paused, nothing new to record.
        {"refused 409", 0.1, ControllerHarness::serviceError(409, "Feed disabled", "feed_disabled"), 0.9},
        {"refused 403", 0, ControllerHarness::serviceError(403, "Off", "feed_disabled"), 1},
    };
    const std::string poll = "/api/device/preference?wait_enabled_ms=25000";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.launch();
        h.time->advance(1);
        h.service->answer("PUT", "/api/device/preference",
                          ControllerHarness::serviceError(409, "Feed disabled", "feed_disabled"));
        EXPECT_EQ(h.status(), "Paused · turn Lumeno on in a connected app");
        EXPECT_EQ(h.menu->icon(), StatusMenu::Icon::waveform);
        EXPECT_EQ(h.recorder->count("capture_paused"), 1u);
        EXPECT_EQ(h.recorder->count("capture_reconnect"), 0u);
        ASSERT_NE(h.service->next("GET", poll), nullptr);
        EXPECT_EQ(h.service->next("GET", poll)->timeout, 35);
        EXPECT_EQ(h.service->next("GET", poll)->body, std::nullopt);

        h.time->advance(c.answeredAfter);
        h.service->answer("GET", poll, c.answer);
        if (c.nextPollAfter > 0) {
            h.time->advance(c.nextPollAfter - 0.01);
            EXPECT_EQ(h.service->count("GET", poll), 1u);
        }
        h.time->advance(0.02);
        EXPECT_EQ(h.service->count("GET", poll), 2u);
        EXPECT_EQ(h.service->count("POST", "/api/device/lease"), 0u);
        EXPECT_EQ(h.status(), "Paused · turn Lumeno on in a connected app");
        EXPECT_EQ(h.recorder->count("capture_paused"), 1u);

        h.service->answer("GET", poll, json{{"enabled", true}});
        EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), 2u);
        h.grantLease();
        EXPECT_TRUE(h.app->listening());
    }
}

// A service that reports the feed on in the long-poll but refuses to enable it: the loop goes round
// through the poll, and asks no more than once a second.
TEST(ListeningLoop, FeedRefusedAfterThePollSaidOnPollsOnceASecond) {
    const std::string poll = "/api/device/preference?wait_enabled_ms=25000";
    const auto refused = ControllerHarness::serviceError(409, "Feed disabled", "feed_disabled");
    ControllerHarness h;
    h.launch();
    h.time->advance(1);
    h.service->answer("PUT", "/api/device/preference", refused);
    ASSERT_EQ(h.service->count("GET", poll), 1u);
    h.time->advance(0.01);
    // Each turn begins 0.01 s after a poll was sent.
    for (std::size_t turn = 1; turn <= 3; ++turn) {
        SCOPED_TRACE(turn);
        h.time->advance(0.09);
        h.service->answer("GET", poll, json{{"enabled", true}});
        h.service->answer("PUT", "/api/device/preference", refused);
        EXPECT_EQ(h.recorder->count("capture_paused"), turn + 1);
        h.time->advance(0.89);
        EXPECT_EQ(h.service->count("GET", poll), turn);
        h.time->advance(0.02);
        EXPECT_EQ(h.service->count("GET", poll), turn + 1);
    }
}

TEST(ListeningLoop, FeedDisabledDuringASessionStopsItAndPolls) {
    ControllerHarness h;
    const auto session = h.listen();
    h.deliver([&] { session->callbacks.onFailure(ControllerHarness::serviceError(403, "Off", "feed_disabled")); });
    EXPECT_EQ(session->cancels, 1);
    EXPECT_EQ(h.status(), "Paused · turn Lumeno on in a connected app");
    EXPECT_EQ(h.service->count("GET", "/api/device/preference?wait_enabled_ms=25000"), 1u);
    h.service->answer("GET", "/api/device/preference?wait_enabled_ms=25000", ControllerHarness::offline());
    EXPECT_EQ(h.status(), "The Internet connection appears to be offline. Retrying in 1s…");
}

TEST(ListeningLoop, LeaseRenewalEveryTwentySecondsNeverOverlaps) {
    ControllerHarness h;
    const auto session = h.listen();
    const auto renewals = [&] { return h.service->count("PUT", h.leasePath()); };
    h.time->advance(19.9);
    EXPECT_EQ(renewals(), 0u);
    h.time->advance(0.1);
    ASSERT_EQ(renewals(), 1u);
    const double started = h.service->next("PUT", h.leasePath())->sentAt;
    EXPECT_EQ(h.service->next("PUT", h.leasePath())->timeout, 15);
    h.time->advance(20);
    EXPECT_EQ(renewals(), 1u);  // the first is still outstanding
    EXPECT_TRUE(h.app->leaseRenewalInFlight());

    h.service->answer("PUT", h.leasePath(), json{{"backend_revision", "r2"}});
    ASSERT_EQ(session->backends.size(), 1u);
    EXPECT_EQ(session->backends[0].first, json({{"backend_revision", "r2"}}));
    EXPECT_EQ(session->backends[0].second, started);
    h.time->advance(20);
    EXPECT_EQ(renewals(), 2u);
    h.service->answer("PUT", h.leasePath(), ControllerHarness::offline());
    ASSERT_EQ(session->leaseFailures.size(), 1u);
    EXPECT_EQ(session->leaseFailures[0].first, ControllerHarness::offline());
    EXPECT_TRUE(h.app->listening());  // the session decides
}

TEST(ListeningLoop, AStaleSessionsCallbacksDoNothing) {
    ControllerHarness h;
    const auto first = h.listen();
    h.deliver([&] { first->callbacks.onFailure(ControllerHarness::offline()); });
    h.time->advance(1);
    h.grantLease();
    ASSERT_EQ(h.sessions->sessions.size(), 2u);
    const auto second = h.sessions->sessions[1];
    const auto statusBefore = h.app->statusRevision();
    const auto requestsBefore = h.service->requests.size();

    h.deliver([&] { first->callbacks.onFailure(ControllerHarness::serviceError(401, "Unauthorized")); });
    h.deliver(first->callbacks.onComplete);
    h.deliver(first->callbacks.onReady);
    h.deliver([&] { first->callbacks.onNetworkStatus("Network lost"); });
    h.deliver(first->callbacks.onRotate);
    h.time->advance(5);
    EXPECT_EQ(h.app->statusRevision(), statusBefore);
    EXPECT_EQ(h.service->requests.size(), requestsBefore);
    EXPECT_EQ(h.app->live(), second);
    EXPECT_EQ(second->cancels, 0);
    EXPECT_TRUE(h.service->token());
}

TEST(ListeningLoop, SessionNoticesBecomeStatusLines) {
    struct Case {
        const char* name;
        std::function<void(const CaptureSessionCallbacks&)> call;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"rotate", [](const auto& c) { c.onRotate(); }, "Renewing connection · microphone stays active"},
        {"reconfigure", [](const auto& c) { c.onReconfigure(); }, "Microphone changed · restoring audio…"},
        {"silent", [](const auto& c) { c.onInputSilence(true); },
         "No input signal · waiting for sound. If you are speaking, check the selected microphone, mute state, "
         "and laptop lid."},
        {"sound back", [](const auto& c) { c.onInputSilence(false); }, "Listening"},
        {"network", [](const auto& c) { c.onNetworkStatus("Network interrupted · reconnecting"); },
         "Network interrupted · reconnecting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        const auto session = h.listen();
        h.deliver([&] { c.call(session->callbacks); });
        EXPECT_EQ(h.status(), c.text);
        EXPECT_EQ(h.app->lastCaptureFailure().has_value(), std::string(c.name) == "network");
    }
}

TEST(ListeningLoop, CompletionWhileWantedRetriesWithCaptureEnded) {
    ControllerHarness h;
    const auto session = h.listen();
    h.deliver(session->callbacks.onComplete);
    ASSERT_TRUE(h.app->lastCaptureFailure());
    EXPECT_NE(h.app->lastCaptureFailure()->find("Capture ended"), std::string::npos);
    EXPECT_TRUE(h.app->reconnectPending());
    EXPECT_TRUE(h.app->desiredListening());
}

TEST(ListeningLoop, BackoffStartsOverAfterSixtySecondsReady) {
    struct Case {
        double readyFor;
        const char* secondRetry;
    };
    for (const auto& c : {Case{59, "2s"}, Case{60, "1s"}}) {
        SCOPED_TRACE(c.readyFor);
        ControllerHarness h;
        auto session = h.listen();
        h.deliver([&] { session->callbacks.onFailure(ControllerHarness::offline()); });
        EXPECT_NE(h.status().find("Retrying in 1s…"), std::string::npos);
        h.time->advance(1);
        h.grantLease();
        session = h.sessions->sessions.back();
        h.deliver(session->callbacks.onReady);
        h.time->advance(c.readyFor);
        // Keep the renewals answered so that nothing else happens meanwhile.
        while (h.service->answer("PUT", h.leasePath(), json::object())) {
        }
        h.deliver([&] { session->callbacks.onFailure(ControllerHarness::offline()); });
        EXPECT_NE(h.status().find(std::string("Retrying in ") + c.secondRetry + "…"), std::string::npos) << h.status();
    }
}

TEST(ListeningLoop, ASessionThatCannotBeBuiltIsRetried) {
    ControllerHarness h;
    h.sessions->failure = Error::make("Lumeno", 0, "Invalid live transcription address");
    h.launch();
    h.time->advance(1);
    h.grantLease();
    EXPECT_FALSE(h.app->live());
    EXPECT_FALSE(h.app->listening());
    EXPECT_TRUE(h.app->reconnectPending());
    EXPECT_EQ(h.status(), "Invalid live transcription address. Retrying in 1s…");
}

TEST(ListeningLoop, MicrophoneDeniedRetriesWithTheCaptureBackoff) {
    ControllerHarness h;
    h.permission->allowed = false;
    h.launch();
    h.time->advance(1);
    EXPECT_EQ(h.status(), "Connecting… retrying in 1s");
    EXPECT_TRUE(h.service->requests.empty());
    ASSERT_TRUE(h.app->lastCaptureFailure());
    EXPECT_NE(h.app->lastCaptureFailure()->find("Microphone access denied. Allow Lumeno in the system's approval prompt"),
              std::string::npos);
    h.permission->allowed = true;
    h.time->advance(1);
    EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), 1u);
}

TEST(ListeningLoop, AudioServiceRecoveryMayTakeOverAFailure) {
    ControllerHarness h;
    const auto session = h.listen();
    h.audioRecoveryTakesOver = true;
    h.deliver([&] { session->callbacks.onFailure(Error::make("LumenoAudio", 5, "No audio")); });
    EXPECT_FALSE(h.app->reconnectPending());
    EXPECT_EQ(session->cancels, 0);  // recovery stops capture itself
    h.app->setAudioRecoveryAwaitingCapture(true);
    h.deliver(session->callbacks.onReady);
    EXPECT_FALSE(h.app->audioRecoveryAwaitingCapture());
    ASSERT_FALSE(h.recorder->events.empty());
    EXPECT_EQ(h.recorder->events.back().first, "capture_reconnect");
    EXPECT_EQ(h.recorder->events.back().second.at("stage"), "audio_service_capture_restored");
}

TEST(ListeningLoop, AnswersAfterSleepOrQuitDoNothing) {
    for (const bool sleep : {true, false}) {
        SCOPED_TRACE(sleep ? "sleep" : "quit");
        ControllerHarness h;
        h.launch();
        h.time->advance(1);
        h.service->answer("PUT", "/api/device/preference", json::object());
        h.run([&] { sleep ? h.sleepWake->sleep() : h.app->quit(); });
        h.service->answer("POST", "/api/device/lease", json::object());
        EXPECT_FALSE(h.app->listening());
        EXPECT_TRUE(h.sessions->sessions.empty());
    }
}

TEST(ListeningLoop, StopListeningWithoutSessionReleasesAtOnce) {
    ControllerHarness h;
    h.launch();
    h.time->advance(1);
    h.run([&] { h.app->stopListening(); });
    EXPECT_EQ(h.status(), "Paused");
    ASSERT_EQ(h.service->count("DELETE", h.leasePath()), 1u);
    EXPECT_EQ(h.service->next("DELETE", h.leasePath())->timeout, 15);
    h.service->answer("DELETE", h.leasePath(), json::object());
    EXPECT_EQ(h.terminations, 0);  // not quitting
}

TEST(ListeningLoop, DrainCompletionTakesTheStopInsteadOfTheRelease) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        ControllerHarness h;
        const auto session = h.listen();
        int calls = 0;
        std::optional<Status> result;
        h.app->setDrainCompletion([&](Status status) {
            ++calls;
            result = status;
        });
        h.run([&] { h.app->stopListening(); });
        EXPECT_EQ(h.status(), "Finishing last words…");
        EXPECT_EQ(session->stops, 1);
        const auto error = Error::make("Lumeno", 3, "Final words did not finish within 25 seconds");
        if (fails) {
            h.deliver([&] { session->callbacks.onFailure(error); });
        } else {
            h.deliver(session->callbacks.onComplete);
        }
        h.deliver(session->callbacks.onComplete);  // a late second report is ignored
        EXPECT_EQ(calls, 1);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ok(), !fails);
        EXPECT_EQ(h.status(), fails ? error.localizedDescription() : "Paused");
        EXPECT_EQ(h.service->count("DELETE", h.leasePath()), 0u);
    }
}

}  // namespace
}  // namespace lumeno::testing
