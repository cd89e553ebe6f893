#include "Controller/StatusMenu.h"

#include "PlatformWords.h"

#include <utility>

namespace lumeno {

StatusMenu::StatusMenu(const std::string& clientVersion) {
    using I = Item;
    std::string version = "Version ";
    version.append(clientVersion);
    const auto make = [](Item item, std::string title, bool separator = false, std::string key = {}) {
        Entry entry;
        entry.item = item;
        entry.title = std::move(title);
        entry.separator = separator;
        entry.keyEquivalent = std::move(key);
        return entry;
    };
    entries_ = {
        make(I::status, "Starting…"),
        make(I::captureDetails, "Show capture details…"),
        make(I::separatorAfterDetails, "", true),
        make(I::connect, std::string("Connect ") + PlatformWords::thisComputer + "…"),
        make(I::separatorAfterConnect, "", true),
        make(I::loginItem, "Open at login: checking…"),
        make(I::audioRecovery, "Automatic audio recovery: Off…"),
        make(I::devices, "Open Devices…"),
        make(I::update, "Check for updates"),
        make(I::version, std::move(version)),
        make(I::recentAudio, "Open recent audio (30 minutes)…"),
        make(I::diagnosticLogs, "Open diagnostic logs…"),
        make(I::crashReports, std::string("Open ") + PlatformWords::systemAdjective + " crash reports…"),
        make(I::diagnosticStatus, "Diagnostics: waiting for connection"),
        make(I::quit, "Quit", false, "q"),
    };
}

void StatusMenu::setTitle(Item item, std::string title) {
    auto& entry = entries_[static_cast<std::size_t>(item)];
    if (entry.title == title) return;
    entry.title = std::move(title);
    changed();
}

void StatusMenu::setHidden(Item item, bool hidden) {
    auto& entry = entries_[static_cast<std::size_t>(item)];
    if (entry.hidden == hidden) return;
    entry.hidden = hidden;
    changed();
}

void StatusMenu::setAction(Item item, std::function<void()> action) {
    auto& entry = entries_[static_cast<std::size_t>(item)];
    if (entry.separator) return;
    entry.action = std::move(action);
    changed();
}

void StatusMenu::activate(Item item) {
    // A copy, so that an action that replaces itself finishes safely.
    const auto action = entry(item).action;
    if (action && !entry(item).hidden) action();
}

void StatusMenu::setIcon(Icon icon, std::string description) {
    if (icon_ == icon && iconDescription_ == description) return;
    icon_ = icon;
    iconDescription_ = std::move(description);
    changed();
}

void StatusMenu::attach() {
    attached_ = true;
    changed();
}

void StatusMenu::changed() {
    if (observer_) observer_();
}

}  // namespace lumeno
