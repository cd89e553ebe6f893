#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "AudioRecovery/AudioRecoveryController.h"
#include "AudioRecovery/AudioServiceRecoveryClient.h"
#include "Controller/ControllerHarness.h"

namespace lumeno::testing {

// The helper's registration as the test sets it; switching on or off changes it unless told to fail.
struct FakeServiceManager final : ServiceManager {
    Registration status() override {
        if (whileAsked) whileAsked();
        return registration;
    }
    Status registerService() override {
        ++registrations;
        if (whileChanging) whileChanging();
        if (registerOutcome) registration = Registration::enabled;
        return registerOutcome;
    }
    Status unregisterService() override {
        ++unregistrations;
        if (whileChanging) whileChanging();
        if (unregisterOutcome) registration = Registration::requiresApproval;
        return unregisterOutcome;
    }

    Registration registration = Registration::enabled;
    Status registerOutcome = Ok{};
    Status unregisterOutcome = Ok{};
    int registrations = 0;
    int unregistrations = 0;
    std::function<void()> whileChanging;
    std::function<void()> whileAsked;
};

// A controller on simulated time with audio-service recovery wired in through its subsystem hooks,
// talking to the helper through the client that `makeClient` builds on the main queue.
struct AudioRecoveryHarness {
    using MakeClient = std::function<std::shared_ptr<AudioServiceRecoveryClient>(SerialQueueRef main)>;

    explicit AudioRecoveryHarness(const MakeClient& makeClient)
        : h(std::string("device-token"), nullptr, nullptr,
            [this, &makeClient](ControllerHarness& harness, AppDelegate::Dependencies& deps) {
                setup = harness.time->makeQueue("lumeno.audio-recovery-setup");
                client = makeClient(harness.main);
                AudioRecoveryController::Dependencies parts;
                parts.main = harness.main;
                parts.setup = setup;
                parts.clock = harness.time;
                parts.defaults = harness.defaults;
                parts.menu = harness.menu;
                parts.alerts = harness.alerts;
                parts.diagnostics = harness.recorder;
                parts.microphone = harness.permission;
                parts.client = client;
                recovery = AudioRecoveryController::create(std::move(parts));
                recovery->install(deps.hooks);
            }) {
        recovery->attach(h.app);
    }

    static Error silentMicrophone() {
        return Error::make("LumenoAudio", 5, "The microphone delivered no audio in time.");
    }
    // The running session reports that the microphone delivered nothing in time.
    void failSilently() {
        ASSERT_TRUE(h.app->live()) << "no session is running";
        auto session = h.sessions->sessions.back();
        h.deliver([session] { session->callbacks.onFailure(silentMicrophone()); });
    }
    // Half a minute on: the ordinary reconnect has run and its lease is granted.
    void reconnect() {
        h.time->advance(30);
        h.grantLease();
    }
    // Listens, then three silent failures half a minute apart: the third comes a minute after the
    // first and a minute and a half after listening started.
    void failThreeTimes() {
        h.time->advance(30);
        failSilently();
        reconnect();
        failSilently();
        reconnect();
        failSilently();
    }
    std::size_t stage(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& [event, fields] : h.recorder->events) {
            const auto found = fields.find("stage");
            n += event == "capture_reconnect" && found != fields.end() && found->second == name;
        }
        return n;
    }
    std::size_t preferenceRequests() const { return h.service->count("PUT", "/api/device/preference"); }

    // Declared before the harness, which fills them while it makes the controller.
    SerialQueueRef setup;
    std::shared_ptr<AudioServiceRecoveryClient> client;
    std::shared_ptr<AudioRecoveryController> recovery;
    ControllerHarness h;
};

}  // namespace lumeno::testing
