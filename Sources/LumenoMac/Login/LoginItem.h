#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Controller/StatusMenu.h"
#include "Platform/XdgAutostart.h"
#include "System/ServiceManager.h"
#include "System/Workspace.h"

namespace lumeno {

// Start at login: registers the autostart entry, shows its state in the menu's login-item entry, lets
// the user repair it, and removes the per-user systemd unit of older versions once the entry is in effect.
// Main thread only.
class LoginItem {
public:
    // Runs a program to its end; whether it started or how it ended does not matter here.
    using CommandRunner = std::function<void(const std::vector<std::string>& arguments)>;

    struct Dependencies {
        std::shared_ptr<XdgAutostart> autostart;
        std::shared_ptr<StatusMenu> menu;
        std::shared_ptr<Workspace> workspace;
        CommandRunner run;
        // The older versions' unit file: "<config>/systemd/user/<application identifier>.service".
        std::filesystem::path legacyUnit;
    };

    explicit LoginItem(Dependencies dependencies);

    // The dependencies of this user and process.
    static Dependencies forCurrentUser(std::shared_ptr<StatusMenu> menu, std::shared_ptr<Workspace> workspace);

    void ensureLoginItem();
    void refreshLoginItem();
    void repairLoginItem();
    void removeLegacyLaunchAgent();

    static const char* title(ServiceManager::Registration registration);

private:
    Dependencies deps_;
};

}  // namespace lumeno
