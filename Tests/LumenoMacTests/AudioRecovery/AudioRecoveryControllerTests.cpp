// The controller's side of audio-service recovery on simulated time, with a faked helper.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AudioRecovery/AudioRecoveryHarness.h"

using namespace lumeno;
using namespace lumeno::testing;
using Item = StatusMenu::Item;
using Registration = ServiceManager::Registration;
using Controller = AudioRecoveryController;

namespace {

// One request to the helper, answered by the test.
struct ScriptedConnection final : AudioRecoveryConnection {
    void start(Handlers given) override { handlers = std::move(given); }
    void invalidate() override { invalidated = true; }
    Handlers handlers;
    bool invalidated = false;
};

const std::string requestedMessage = "Audio-service restart requested; waiting for microphone callbacks.";

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The controller with recovery wired in, a helper registration and requests the test answers.
struct Rig {
    // Declared first: the harness builds the client from them.
    std::shared_ptr<FakeServiceManager> service = std::make_shared<FakeServiceManager>();
    bool selfTrusted = true;
    std::vector<std::shared_ptr<ScriptedConnection>> connections;
    AudioRecoveryHarness r{[this](SerialQueueRef main) {
        return AudioServiceRecoveryClient::create(
            std::move(main), service,
            [this]() -> Status {
                if (selfTrusted) return Ok{};
                return Error::make("LumenoAudioRecovery", 1, "This program is not the installed application.");
            },
            [this] {
                connections.push_back(std::make_shared<ScriptedConnection>());
                return connections.back();
            });
    }};
    ControllerHarness& h = r.h;

    // The helper's answer to the latest request, delivered from its own thread.
    void reply(bool ok, const std::string& message) {
        ASSERT_FALSE(connections.empty());
        h.deliver([&] { connections.back()->handlers.reply(ok, message); });
    }
    bool statusShown(const std::string& text) const {
        for (const auto& status : h.statuses) {
            if (status == text) return true;
        }
        return false;
    }
    const std::string& menuTitle() const { return h.menu->entry(Item::audioRecovery).title; }
    void toggle() {
        h.run([&] { h.menu->activate(Item::audioRecovery); });
    }
};

class AudioRecoveryControllerTest : public ::testing::Test, protected Rig {};

}  // namespace

TEST_F(AudioRecoveryControllerTest, RepeatedSilentMicrophoneFailuresRestartTheAudioServiceAndResumeTwoSecondsLater) {
    h.listen();
    h.time->advance(30);
    r.failSilently();
    r.reconnect();
    r.failSilently();
    EXPECT_TRUE(connections.empty()) << "two failures are an ordinary microphone problem";
    EXPECT_TRUE(endsWith(h.status(), "s…")) << h.status();
    r.reconnect();
    r.failSilently();

    // The third failure, a minute after the first: the helper is asked, and nothing else runs meanwhile.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(h.status(), Controller::restartingStatus);
    EXPECT_EQ(r.stage("audio_service_restart_requested"), 1u);
    EXPECT_EQ(h.defaults->values.at(Controller::restartAttemptKey), h.time->now());
    EXPECT_FALSE(h.app->live());
    EXPECT_FALSE(h.app->listening());
    EXPECT_FALSE(h.app->reconnectPending());
    const auto requestsBefore = r.preferenceRequests();
    h.time->advance(5);
    EXPECT_EQ(r.preferenceRequests(), requestsBefore) << "no ordinary reconnect while the helper works";

    reply(true, requestedMessage);
    EXPECT_EQ(r.stage("audio_service_restart_sent"), 1u);
    EXPECT_EQ(h.status(), requestedMessage);
    EXPECT_TRUE(h.app->audioRecoveryAwaitingCapture());
    ASSERT_TRUE(h.app->lastCaptureFailure());
    EXPECT_TRUE(endsWith(*h.app->lastCaptureFailure(), "\n" + requestedMessage)) << *h.app->lastCaptureFailure();
    EXPECT_TRUE(connections.back()->invalidated);

    h.time->advance(1.9);
    EXPECT_EQ(r.preferenceRequests(), requestsBefore);
    h.time->advance(0.1);
    EXPECT_EQ(r.preferenceRequests(), requestsBefore + 1) << "capture resumes at the lease step after 2 s";
    const auto sessionsBefore = h.sessions->sessions.size();
    h.grantLease();
    ASSERT_EQ(h.sessions->sessions.size(), sessionsBefore + 1);

    // The first capture that becomes ready tells that the restart worked, once.
    auto session = h.sessions->sessions.back();
    h.deliver([&] { session->callbacks.onReady(); });
    h.deliver([&] { session->callbacks.onReady(); });
    EXPECT_EQ(r.stage("audio_service_capture_restored"), 1u);
    EXPECT_FALSE(h.app->audioRecoveryAwaitingCapture());
    EXPECT_EQ(h.status(), "Listening");

    // Another run of silent failures within 30 minutes of the request takes the ordinary path.
    r.failThreeTimes();
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_NE(h.status(), Controller::restartingStatus);
    EXPECT_TRUE(h.app->reconnectPending());
}

TEST_F(AudioRecoveryControllerTest, TheOrdinaryReconnectRunsUnlessEveryConditionHolds) {
    const double thirtyOneMinutes = 31 * 60;
    const struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        bool restarts;
    } cases[] = {
        {"helper enabled, no earlier request", [](auto&) {}, true},
        {"helper not registered", [](auto& t) { t.service->registration = Registration::notRegistered; }, false},
        {"helper awaiting approval", [](auto& t) { t.service->registration = Registration::requiresApproval; }, false},
        {"helper not installed", [](auto& t) { t.service->registration = Registration::notFound; }, false},
        {"an update restart is running", [](auto& t) { t.h.relaunchRunning = true; }, false},
        {"the last request 20 minutes ago",
         [](auto& t) { t.h.defaults->values[Controller::restartAttemptKey] = t.h.time->now() + 90 - 20 * 60; }, false},
        {"the last request 31 minutes ago",
         [=](auto& t) { t.h.defaults->values[Controller::restartAttemptKey] = t.h.time->now() - thirtyOneMinutes; },
         true},
        {"a stored value that is not a number",
         [](auto& t) { t.h.defaults->values[Controller::restartAttemptKey] = "yesterday"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.h.listen();
        c.arrange(t);
        const auto stored = t.h.defaults->value(Controller::restartAttemptKey);
        t.r.failThreeTimes();
        EXPECT_EQ(t.connections.size(), c.restarts ? 1u : 0u);
        if (c.restarts) {
            EXPECT_EQ(t.h.status(), Controller::restartingStatus);
            EXPECT_EQ(t.h.defaults->value(Controller::restartAttemptKey), nlohmann::json(t.h.time->now()));
        } else {
            EXPECT_TRUE(t.h.app->reconnectPending());
            EXPECT_FALSE(t.statusShown(Controller::restartingStatus));
            EXPECT_EQ(t.h.defaults->value(Controller::restartAttemptKey), stored);
            EXPECT_EQ(t.r.stage("audio_service_restart_requested"), 0u);
        }
    }
}

TEST_F(AudioRecoveryControllerTest, AFailedOrUnansweredRestartIsReportedAndTheMicrophoneIsTriedAgain) {
    const std::string cooldown = "Audio recovery is limited to one attempt every 30 minutes.";
    const struct Case {
        const char* name;
        std::function<void(Rig&)> answer;
        std::string message;
    } cases[] = {
        {"refused by the helper", [&](auto& t) { t.reply(false, cooldown); }, cooldown},
        {"command failed", [](auto& t) { t.reply(false, "Audio-service restart failed (exit 1)."); },
         "Audio-service restart failed (exit 1)."},
        {"no helper on the socket",
         [](auto& t) {
             t.h.deliver([&] {
                 t.connections.back()->handlers.failed(Error::make("LumenoAudioRecovery", 2, "Cannot connect."));
             });
         },
         "Audio recovery request failed: Cannot connect."},
        {"helper closed without a reply",
         [](auto& t) { t.h.deliver([&] { t.connections.back()->handlers.interrupted(); }); },
         "Audio recovery helper disconnected."},
        {"no answer in 10 s", [](auto& t) { t.h.time->advance(10); },
         "Audio recovery timed out after 10 seconds; microphone retries will continue."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.h.listen();
        t.r.failThreeTimes();
        ASSERT_EQ(t.connections.size(), 1u);
        const auto requestsBefore = t.r.preferenceRequests();
        c.answer(t);

        EXPECT_EQ(t.r.stage("audio_service_restart_failed"), 1u);
        EXPECT_EQ(t.r.stage("audio_service_restart_sent"), 0u);
        EXPECT_EQ(t.h.status(), c.message);
        ASSERT_TRUE(t.h.app->lastCaptureFailure());
        EXPECT_TRUE(endsWith(*t.h.app->lastCaptureFailure(), "\n" + c.message));
        EXPECT_FALSE(t.h.app->audioRecoveryAwaitingCapture());

        // A reply after the request ended changes nothing.
        t.h.deliver([&] { t.connections.back()->handlers.reply(true, requestedMessage); });
        EXPECT_EQ(t.h.status(), c.message);
        EXPECT_EQ(t.r.stage("audio_service_restart_sent"), 0u);

        t.h.time->advance(2);
        EXPECT_EQ(t.r.preferenceRequests(), requestsBefore + 1);
        t.h.grantLease();
        auto session = t.h.sessions->sessions.back();
        t.h.deliver([&] { session->callbacks.onReady(); });
        EXPECT_EQ(t.r.stage("audio_service_capture_restored"), 0u) << "nothing was restored";
    }
}

TEST_F(AudioRecoveryControllerTest, AnApplicationThatIsNotTheInstalledOneNeverReachesTheHelper) {
    selfTrusted = false;
    h.listen();
    r.failThreeTimes();
    EXPECT_TRUE(connections.empty());
    const std::string message = AudioServiceRecoveryClient::needsApprovalMessage;
    EXPECT_EQ(h.status(), message);
    EXPECT_EQ(r.stage("audio_service_restart_failed"), 1u);
    h.time->advance(2);
    h.grantLease();
    EXPECT_TRUE(h.app->live()) << "the microphone is tried again";
}

TEST_F(AudioRecoveryControllerTest, SleepOrStopDuringTheRequestLeavesTheNextStepToThem) {
    const struct Case {
        const char* name;
        std::function<void(Rig&)> interrupt;
        std::string status;
    } cases[] = {
        {"sleep", [](auto& t) { t.h.run([&] { t.h.sleepWake->sleep(); }); }, AppDelegate::sleepingStatus},
        {"stop", [](auto& t) { t.h.run([&] { t.h.app->stopListening(); }); }, "Paused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.h.listen();
        t.r.failThreeTimes();
        ASSERT_EQ(t.connections.size(), 1u);
        c.interrupt(t);
        const auto requestsBefore = t.r.preferenceRequests();
        t.reply(true, requestedMessage);

        // The answer is recorded and kept for the details, but neither shown nor acted on.
        EXPECT_EQ(t.r.stage("audio_service_restart_sent"), 1u);
        ASSERT_TRUE(t.h.app->lastCaptureFailure());
        EXPECT_TRUE(endsWith(*t.h.app->lastCaptureFailure(), "\n" + requestedMessage));
        EXPECT_EQ(t.h.status(), c.status);
        EXPECT_FALSE(t.h.app->audioRecoveryAwaitingCapture());
        t.h.time->advance(10);
        EXPECT_EQ(t.r.preferenceRequests(), requestsBefore);
    }
}

TEST_F(AudioRecoveryControllerTest, TheMenuItemShowsTheRegistration) {
    const std::pair<Registration, std::string> cases[] = {
        {Registration::enabled, "Automatic audio recovery: On"},
        {Registration::requiresApproval, "Audio recovery: Approve in the system's approval prompt…"},
        {Registration::notRegistered, "Automatic audio recovery: Off…"},
        {Registration::notFound, "Automatic audio recovery: Off…"},
    };
    h.launch();
    for (const auto& [registration, title] : cases) {
        SCOPED_TRACE(title);
        // Changed behind the application's back: the heartbeat catches up.
        service->registration = registration;
        h.time->advance(AppDelegate::heartbeatInterval);
        EXPECT_EQ(menuTitle(), title);
    }
}

TEST_F(AudioRecoveryControllerTest, SwitchingOnRegistersTheHelper) {
    for (const auto registration : {Registration::notRegistered, Registration::requiresApproval}) {
        Rig t;
        t.service->registration = registration;
        t.h.launch();
        t.toggle();
        EXPECT_EQ(t.service->registrations, 1);
        EXPECT_EQ(t.menuTitle(), "Automatic audio recovery: On");
        EXPECT_TRUE(t.h.alerts->shown.empty());
    }
}

TEST_F(AudioRecoveryControllerTest, SwitchingOnExplainsWhatWentWrong) {
    // Not the installed application: nothing to register.
    {
        Rig t;
        t.service->registration = Registration::notRegistered;
        t.selfTrusted = false;
        t.h.launch();
        t.toggle();
        EXPECT_EQ(t.service->registrations, 0);
        ASSERT_EQ(t.h.alerts->shown.size(), 1u);
        EXPECT_EQ(t.h.alerts->shown[0].message, "Signed Lumeno required");
        EXPECT_EQ(t.h.alerts->shown[0].informativeText,
                  "Install the signed Lumeno download to enable administrator-approved audio recovery.");
        EXPECT_EQ(t.menuTitle(), "Automatic audio recovery: Off…");
    }
    // No administrator approved.
    {
        Rig t;
        t.service->registration = Registration::requiresApproval;
        t.service->registerOutcome =
            Error::make("LumenoAudioRecovery", 3, "No administrator approved the change, so audio recovery was not "
                                                  "switched on.");
        t.h.launch();
        t.toggle();
        ASSERT_EQ(t.h.alerts->shown.size(), 1u);
        EXPECT_EQ(t.h.alerts->shown[0].message, "Audio recovery setup failed");
        EXPECT_EQ(t.h.alerts->shown[0].informativeText,
                  "No administrator approved the change, so audio recovery was not switched on.");
        EXPECT_EQ(t.menuTitle(), "Audio recovery: Approve in the system's approval prompt…");
    }
}

TEST_F(AudioRecoveryControllerTest, SwitchingOffUnregistersAndForgetsTheRunOfFailures) {
    h.listen();
    h.time->advance(30);
    r.failSilently();
    r.reconnect();
    r.failSilently();
    ASSERT_EQ(r.recovery->policy().failures, 2);

    toggle();
    EXPECT_EQ(service->unregistrations, 1);
    EXPECT_EQ(menuTitle(), "Audio recovery: Approve in the system's approval prompt…");
    EXPECT_EQ(r.recovery->policy().failures, 0);
    EXPECT_EQ(r.recovery->policy().awakeSince, h.time->uptime());

    // A failed switch-off keeps the helper and says why.
    toggle();
    service->unregisterOutcome = Error::make("LumenoAudioRecovery", 3, "systemctl failed (exit 1).");
    toggle();
    ASSERT_EQ(h.alerts->shown.size(), 1u);
    EXPECT_EQ(h.alerts->shown[0].message, "Audio recovery setup failed");
    EXPECT_EQ(h.alerts->shown[0].informativeText, "systemctl failed (exit 1).");
    EXPECT_EQ(menuTitle(), "Automatic audio recovery: On");
}

// systemctl may take its time: the menu's regular look at the registration never holds up the main queue.
TEST_F(AudioRecoveryControllerTest, TheMenuAsksForTheRegistrationOffTheMainQueue) {
    service->registration = Registration::requiresApproval;
    std::vector<bool> onMainQueue;
    service->whileAsked = [&] { onMainQueue.push_back(h.main->isCurrent()); };
    h.launch();
    EXPECT_EQ(menuTitle(), "Audio recovery: Approve in the system's approval prompt…");
    service->registration = Registration::enabled;
    h.time->advance(60);
    EXPECT_EQ(menuTitle(), "Automatic audio recovery: On");
    ASSERT_GE(onMainQueue.size(), 2u);
    EXPECT_EQ(std::count(onMainQueue.begin(), onMainQueue.end(), true), 0);
}

TEST_F(AudioRecoveryControllerTest, ARegistrationChangeRunsOffTheMainQueueOneAtATime) {
    service->registration = Registration::notRegistered;
    std::vector<bool> onSetupQueue;
    service->whileChanging = [&] { onSetupQueue.push_back(r.setup->isCurrent()); };
    h.launch();
    // A second click while an administrator is being asked does nothing.
    h.run([&] {
        h.menu->activate(Item::audioRecovery);
        EXPECT_TRUE(r.recovery->changingRegistration());
        h.menu->activate(Item::audioRecovery);
    });
    EXPECT_EQ(onSetupQueue, std::vector<bool>{true});
    EXPECT_FALSE(r.recovery->changingRegistration());
    EXPECT_EQ(menuTitle(), "Automatic audio recovery: On");
}
