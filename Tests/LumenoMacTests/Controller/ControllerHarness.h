#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Controller/ControllerFakes.h"

namespace lumeno::testing {

// One controller on simulated time with every seam faked.
struct ControllerHarness {
    // Changes the dependencies (the subsystem hooks, say) before the controller is made from them.
    using Configure = std::function<void(ControllerHarness&, AppDelegate::Dependencies&)>;

    explicit ControllerHarness(std::optional<std::string> storedToken = std::string("device-token"),
                               std::shared_ptr<MemoryDefaults> sharedDefaults = nullptr,
                               std::shared_ptr<ServiceClient> realService = nullptr, const Configure& configure = {})
        : time(SimulatedTime::create()),
          main(time->makeQueue("main")),
          service(std::make_shared<FakeService>(time)),
          keychain(std::make_shared<FakeTokenStore>()),
          defaults(sharedDefaults ? sharedDefaults : std::make_shared<MemoryDefaults>()),
          menu(std::make_shared<StatusMenu>("1.6.1")),
          alerts(std::make_shared<FakeAlerts>()),
          workspace(std::make_shared<FakeWorkspace>()),
          sleepWake(std::make_shared<FakeSleepWake>()),
          sessions(std::make_shared<FakeSessionFactory>()),
          recorder(std::make_shared<ControllerRecorder>()),
          permission(std::make_shared<FakePermission>()) {
        keychain->stored = std::move(storedToken);
        AppDelegate::Dependencies deps;
        deps.main = main;
        deps.clock = time;
        deps.api = realService ? realService : std::shared_ptr<ServiceClient>(service);
        deps.keychain = keychain;
        deps.defaults = defaults;
        deps.menu = menu;
        deps.alerts = alerts;
        deps.workspace = workspace;
        deps.sleepWake = sleepWake;
        deps.sessions = sessions;
        deps.diagnostics = recorder;
        deps.microphone = permission;
        deps.terminate = [this] { ++terminations; };
        deps.computerName = [this] { return computerName; };
        deps.homeFolder = "/home/ada";
        deps.osVersion = "Debian GNU/Linux 12";
        deps.hooks.relaunchRunning = [this] { return relaunchRunning; };
        deps.hooks.recoverAudioService = [this](const Error&) { return audioRecoveryTakesOver; };
        if (configure) configure(*this, deps);
        app = AppDelegate::create(std::move(deps));
        app->setStatusObserver([this](const std::string& full, const std::string&) { statuses.push_back(full); });
    }

    // Runs `body` as a task of the main queue, then everything it made due.
    void run(const std::function<void()>& body) {
        main->async(body);
        time->runUntilIdle();
    }
    void launch() { run([this] { app->applicationDidFinishLaunching(); }); }

    // Launches with a token and answers the preference and the lease: a session is running.
    std::shared_ptr<FakeSession> listen() {
        launch();
        time->advance(1);
        grantLease();
        return sessions->sessions.empty() ? nullptr : sessions->sessions.back();
    }
    void grantLease() {
        service->answer("PUT", "/api/device/preference", nlohmann::json::object());
        service->answer("POST", "/api/device/lease", nlohmann::json::object());
    }
    // Delivers a session callback from the session's own thread.
    void deliver(const std::function<void()>& callback) {
        callback();
        time->runUntilIdle();
    }

    const std::string& status() const { return app->fullCaptureStatus(); }
    std::string leasePath() const { return "/api/device/lease/" + app->connectionID(); }

    static Error serviceError(std::int64_t status, const std::string& message, const std::string& code = {}) {
        UserInfo extra;
        if (!code.empty()) extra.emplace(Error::lumenoCodeKey, code);
        return Error::make("Lumeno", status, message, extra);
    }
    static Error offline() { return Error::make(Error::urlDomain, URLError::notConnectedToInternet, "The Internet connection appears to be offline."); }

    std::shared_ptr<SimulatedTime> time;
    SerialQueueRef main;
    std::shared_ptr<FakeService> service;
    std::shared_ptr<FakeTokenStore> keychain;
    std::shared_ptr<MemoryDefaults> defaults;
    std::shared_ptr<StatusMenu> menu;
    std::shared_ptr<FakeAlerts> alerts;
    std::shared_ptr<FakeWorkspace> workspace;
    std::shared_ptr<FakeSleepWake> sleepWake;
    std::shared_ptr<FakeSessionFactory> sessions;
    std::shared_ptr<ControllerRecorder> recorder;
    std::shared_ptr<FakePermission> permission;
    std::shared_ptr<AppDelegate> app;
    std::vector<std::string> statuses;
    int terminations = 0;
    std::string computerName = "Ada's Laptop";
    bool relaunchRunning = false;
    bool audioRecoveryTakesOver = false;
};

}  // namespace lumeno::testing
