/*
 * Keeps the autostart entry registered and the menu's title in step with it. ensureLoginItem() is
 * the full pass: register if needed, read the status again, drop the old systemd unit once the
 * entry is enabled, then refresh the title. repairLoginItem() puts an approval before that pass
 * and a folder to open after it.
 */
#include "Login/LoginItem.h"

#include <system_error>

#include "BuildSettings.h"
#include "Log.h"
#include "Platform/SystemctlServiceManager.h"

namespace lumeno {

using Registration = ServiceManager::Registration;

// The autostart dependency must be set, since it is used unchecked; menu, workspace and run may be
// empty, and their steps are then skipped.
LoginItem::LoginItem(Dependencies dependencies) : deps_(std::move(dependencies)) {}

LoginItem::Dependencies LoginItem::forCurrentUser(std::shared_ptr<StatusMenu> menu,
                                                   std::shared_ptr<Workspace> workspace) {
    const std::string identifier = build::applicationIdentifier;
    Dependencies deps;
    deps.autostart = std::make_shared<XdgAutostart>(XdgAutostart::forCurrentUser(identifier));
    deps.menu = std::move(menu);
    deps.workspace = std::move(workspace);
    deps.run = [](const std::vector<std::string>& arguments) { (void)SystemctlServiceManager::runCommand(arguments); };
    deps.legacyUnit = XdgAutostart::userConfigDirectory() / "systemd" / "user" / (identifier + ".service");
    return deps;
}

const char* LoginItem::title(Registration registration) {
    switch (registration) {
    case Registration::requiresApproval:
        return "Open at login needs approval — click to allow";
    case Registration::enabled:
        return "Opens at login";
    case Registration::notRegistered:
    case Registration::notFound:
        break;
    }
    return "Open at login is off — click to enable";
}

void LoginItem::ensureLoginItem() {
    if (deps_.autostart->status() != Registration::enabled) {
        if (auto registered = deps_.autostart->registerService(); !registered) {
            Log::error("capture", "Login item registration failed: " + registered.error().localizedDescription());
        }
    }
    // The status is read again because registering may have failed or may still need approval.
    // Removing the old unit before the entry is enabled could leave nothing to start the
    // application at login.
    if (deps_.autostart->status() == Registration::enabled) {
        removeLegacyLaunchAgent();
    }
    refreshLoginItem();
}

void LoginItem::refreshLoginItem() {
    if (deps_.menu) {
        deps_.menu->setTitle(StatusMenu::Item::loginItem, title(deps_.autostart->status()));
    }
}

void LoginItem::repairLoginItem() {
    // A click on "needs approval" is the approval: the user switched it off elsewhere and now asks for it.
    if (deps_.autostart->status() == Registration::requiresApproval) {
        if (auto approved = deps_.autostart->approve(); !approved) {
            Log::error("capture", "Login item registration failed: " + approved.error().localizedDescription());
        }
    }
    ensureLoginItem();
    // Opening the folder is the last resort, for when neither approving nor registering has
    // enabled the entry.
    if (deps_.autostart->status() != Registration::enabled && deps_.workspace) {
        deps_.workspace->openFolder(deps_.autostart->autostartFolder().string());
    }
}

void LoginItem::removeLegacyLaunchAgent() {
    std::error_code error;
    if (deps_.legacyUnit.empty() || !std::filesystem::exists(deps_.legacyUnit, error)) {
        return;
    }
    const std::string unit = deps_.legacyUnit.filename().string();
    // Disabling comes first, while the unit file still exists for systemctl to find.
    if (deps_.run) {
        deps_.run({"/usr/bin/systemctl", "--user", "disable", "--now", unit});
    }
    // Without a user manager systemctl cannot disable it: the start link goes with the file.
    const auto wants = deps_.legacyUnit.parent_path() / "default.target.wants" / unit;
    // is_symlink looks at the link itself, so a link whose target is gone is removed too.
    if (std::filesystem::is_symlink(wants, error)) {
        std::filesystem::remove(wants, error);
    }
    // Errors are dropped here; a unit file that stays is tried again on the next pass that finds
    // the entry enabled.
    std::filesystem::remove(deps_.legacyUnit, error);
}

}  // namespace lumeno
