/*
 * Maps updater status, staged version and restart state to a menu title and whether it can be
 * clicked. In forStatus the order of the tests sets the priority: restart ownership, then a staged
 * version, then work in progress, then failure.
 */
#include "UpdateMenuItem.h"

#include <algorithm>
#include <cctype>

namespace lumeno {

UpdateMenuItem UpdateMenuItem::initial() { return {"Check for updates", true}; }

std::optional<UpdateMenuItem> UpdateMenuItem::forStatus(const std::string& text,
                                                        const std::optional<std::string>& staged,
                                                        bool relaunchOwnsItem) {
    if (relaunchOwnsItem) return std::nullopt;
    // Once a version is staged, even a "Checking" text leaves the restart title in place.
    if (staged) return UpdateMenuItem{"Restart to use Lumeno " + *staged, true};
    if (text.starts_with("Checking") || text.starts_with("Installing")) return UpdateMenuItem{text, false};
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("failed") != std::string::npos) return UpdateMenuItem{"Update failed — click to retry", true};
    return UpdateMenuItem{text, true};
}

UpdateMenuItem UpdateMenuItem::forRelaunch(const std::string& state, const std::optional<std::string>& message) {
    // Only a failed restart leaves the item clickable, so that it can be retried.
    return {message ? *message : "Activating update · " + state + "…", state == "failed"};
}

UpdateMenuItem UpdateMenuItem::interrupted() {
    return {"Previous update restart was interrupted — click to retry", true};
}

}  // namespace lumeno
