#pragma once

#include <functional>
#include <string>

#include "Error.h"

namespace lumeno {

// Where the controller calls into diagnostics upload, the login item, updates and audio-service
// recovery. Each entry may be left empty; an empty entry does nothing (and answers false).
struct SubsystemHooks {
    // Diagnostics upload: one sync with a callback for the menu line; closing the journal at exit.
    std::function<void(std::function<void(const std::string&)> status)> diagnosticsSync;
    std::function<void()> diagnosticsFinish;

    // Login item and the clean-up of older installations.
    std::function<void()> ensureLoginItem;
    std::function<void()> retireLegacyCommandConnection;
    std::function<void()> repairLoginItem;

    // Updates: the activation check of an update restart, the updater, the menu action, and the
    // restart that may be under way.
    std::function<void()> checkUpdateActivation;
    std::function<void()> startUpdater;
    std::function<void()> checkForUpdates;
    std::function<bool()> relaunchRunning;
    std::function<void(const std::string& message)> relaunchCancel;

    // Audio-service recovery: its policy (uptime seconds), its menu, and whether it takes over a failure.
    std::function<void(double now)> audioRecoveryReset;
    std::function<void(double now)> audioRecoveryReady;
    std::function<void()> refreshAudioRecoveryMenu;
    std::function<void()> toggleAudioRecovery;
    std::function<bool(const Error& error)> recoverAudioService;

    // The capture details window.
    std::function<void()> showCaptureDetails;
};

}  // namespace lumeno
