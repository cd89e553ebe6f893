#pragma once

#include <optional>
#include <string>

namespace lumeno {

// Title and enabled state of the update item of the status menu.
struct UpdateMenuItem {
    std::string title;
    bool enabled = true;

    bool operator==(const UpdateMenuItem&) const = default;

    // Before any report.
    static UpdateMenuItem initial();
    // The item for an updater status text, given the staged version. Nothing when the supervised
    // restart owns the item (`relaunchOwnsItem`: running, or ended failed) and the text is ignored.
    static std::optional<UpdateMenuItem> forStatus(const std::string& text, const std::optional<std::string>& staged,
                                                   bool relaunchOwnsItem);
    // The item for a state change of the supervised restart (raw state value, failure message).
    static UpdateMenuItem forRelaunch(const std::string& state, const std::optional<std::string>& message);
    // Shown at launch when the previous restart did not finish.
    static UpdateMenuItem interrupted();
};

}  // namespace lumeno
