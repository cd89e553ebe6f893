#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "Controller/StatusMenu.h"

// The menu every tray shows, whatever draws it (an XEmbed tray's widget menu, a StatusNotifierItem host's
// exported one): its 15 entries in order, with the titles and enabled states they have once a test has
// applied `setTrayMenuTitles`.
namespace lumeno::testing {

// A model as the controller leaves it after launch, whose every entry with an action records in `chosen`
// that it was chosen.
inline std::shared_ptr<StatusMenu> recordingTrayModel(std::vector<StatusMenu::Item>& chosen) {
    auto model = std::make_shared<StatusMenu>("1.6.1");
    for (const auto& entry : model->entries()) {
        const auto item = entry.item;
        if (entry.separator || item == StatusMenu::Item::status || item == StatusMenu::Item::version ||
            item == StatusMenu::Item::diagnosticStatus) {
            continue;
        }
        model->setAction(item, [&chosen, item] { chosen.push_back(item); });
    }
    return model;
}

inline void setTrayMenuTitles(StatusMenu& model) {
    model.setTitle(StatusMenu::Item::status, "Listening · microphone ready");
    model.setTitle(StatusMenu::Item::loginItem, "Opens at login");
    model.setTitle(StatusMenu::Item::diagnosticStatus, "Diagnostics: uploaded 3 events");
}

struct TrayMenuEntry {
    bool separator;
    const char* title;
    bool enabled;
};

inline constexpr std::size_t trayMenuSize = 15;
inline constexpr TrayMenuEntry trayMenu[trayMenuSize] = {
    {false, "Listening · microphone ready", false},
    {false, "Show capture details…", true},
    {true, "", false},
    {false, "Connect this computer…", true},
    {true, "", false},
    {false, "Opens at login", true},
    {false, "Automatic audio recovery: Off…", true},
    {false, "Open Devices…", true},
    {false, "Check for updates", true},
    {false, "Version 1.6.1", false},
    {false, "Open recent audio (30 minutes)…", true},
    {false, "Open diagnostic logs…", true},
    {false, "Open system crash reports…", true},
    {false, "Diagnostics: uploaded 3 events", false},
    {false, "Quit", true},
};

}  // namespace lumeno::testing
