#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>

namespace lumeno {

// The tray menu as a model: its 15 entries in order, their titles, visibility and actions, and the
// status icon. Owned and changed on the main queue; front ends draw it and call activate().
class StatusMenu {
public:
    enum class Item : std::size_t {
        status,
        captureDetails,
        separatorAfterDetails,
        connect,
        separatorAfterConnect,
        loginItem,
        audioRecovery,
        devices,
        update,
        version,
        recentAudio,
        diagnosticLogs,
        crashReports,
        diagnosticStatus,
        quit,
    };
    static constexpr std::size_t count = 15;

    enum class Icon { waveform, microphoneFailed };

    struct Entry {
        Item item;
        bool separator = false;
        std::string title;
        std::string keyEquivalent;
        bool hidden = false;
        // Entries without an action are shown disabled, as information lines.
        std::function<void()> action;

        bool enabled() const { return static_cast<bool>(action); }
    };

    explicit StatusMenu(const std::string& clientVersion);

    const std::array<Entry, count>& entries() const { return entries_; }
    const Entry& entry(Item item) const { return entries_[static_cast<std::size_t>(item)]; }

    void setTitle(Item item, std::string title);
    void setHidden(Item item, bool hidden);
    void setAction(Item item, std::function<void()> action);
    // What choosing the entry does; nothing for information lines and separators.
    void activate(Item item);

    Icon icon() const { return icon_; }
    const std::string& iconDescription() const { return iconDescription_; }
    void setIcon(Icon icon, std::string description);

    // The menu has been built and belongs to the tray from now on.
    bool attached() const { return attached_; }
    void attach();

    // Called after every change, so that a front end can redraw.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

private:
    void changed();

    std::array<Entry, count> entries_;
    Icon icon_ = Icon::waveform;
    std::string iconDescription_ = "Lumeno";
    bool attached_ = false;
    std::function<void()> observer_;
};

}  // namespace lumeno
