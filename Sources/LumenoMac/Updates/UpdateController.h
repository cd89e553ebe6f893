#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Clock.h"
#include "Controller/StatusMenu.h"
#include "Controller/SubsystemHooks.h"
#include "DiagnosticsRecorder.h"
#include "SerialQueue.h"
#include "System/UserDefaults.h"
#include "UpdateMenuItem.h"
#include "UpdateRelaunch.h"
#include "Updates/AutoUpdater.h"

namespace lumeno {

class AppDelegate;

// The controller's side of updates: the updater and its menu item, the supervised restart with its
// three operations (drain the session, release the lease, launch the new instance), the
// "updateActivation" record and the launch-time check. Lives on the main queue, beside the
// AppDelegate it serves through the controller's subsystem hooks.
class UpdateController : public std::enable_shared_from_this<UpdateController> {
public:
    struct Dependencies {
        SerialQueueRef main;
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<StatusMenu> menu;
        std::shared_ptr<DiagnosticsRecorder> diagnostics;
        std::string clientVersion;
        // The updater's settings; its status and installed callbacks are this controller's.
        AutoUpdater::Settings updater;
        // The launch step: starts the new instance from the installed application folder.
        UpdateRelaunch::Operation launch;
        // Ends this instance once the new one runs.
        std::function<void()> terminate;
        // Each update text as it is shown, for a terminal (optional).
        std::function<void(const std::string&)> announce;
        std::array<double, 3> limits = {75, 45, 20};
        double overallLimit = 150;
    };

    static constexpr const char* interruptedBySleep = "Update restart interrupted by sleep — click to retry";
    static constexpr const char* cancelledByQuit = "Update restart cancelled by Quit";

    static std::shared_ptr<UpdateController> create(Dependencies dependencies);

    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Fills the update hooks the controller calls.
    void connect(SubsystemHooks& hooks);
    // The controller whose session, lease and listening the restart drives (held weakly).
    void attach(const std::shared_ptr<AppDelegate>& app);

    // The hooks (main queue).
    void checkUpdateActivation();
    void startUpdater();
    void checkForUpdates();
    bool relaunchRunning() const;
    void relaunchCancel(const std::string& message);

    // The updater's status texts, on the main queue.
    void setUpdateStatus(const std::string& text);
    // Starts the supervised restart when a version is staged.
    void restartForUpdate();

    // Made on first use.
    std::shared_ptr<AutoUpdater> updater();
    std::shared_ptr<UpdateRelaunch> relaunch();
    std::optional<std::string> stagedVersion() const;

private:
    explicit UpdateController(Dependencies dependencies);

    void show(const UpdateMenuItem& item);
    void announce(const std::string& text) const;
    void changed(UpdateRelaunch::State state, const std::optional<std::string>& message);
    void finished(bool success);
    UpdateRelaunch::Operation drainOperation();
    UpdateRelaunch::Operation releaseOperation();

    Dependencies deps_;
    std::weak_ptr<AppDelegate> app_;
    std::shared_ptr<AutoUpdater> updater_;
    std::shared_ptr<UpdateRelaunch> relaunch_;
};

}  // namespace lumeno
