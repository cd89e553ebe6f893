#pragma once

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <QObject>

#include "Controller/StatusMenu.h"
#include "Desktop/StatusImage.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace lumeno {

// The status menu in the desktop's system tray: a tray icon whose menu mirrors the controller's
// StatusMenu (15 entries in order, information lines disabled, hidden entries left out, titles as they
// change). Choosing an entry runs its action once the menu has closed. Main thread only; needs a
// QApplication.
class TrayFrontEnd final : public QObject {
public:
    TrayFrontEnd(std::shared_ptr<StatusMenu> model, std::ostream& out);
    ~TrayFrontEnd() override;

    TrayFrontEnd(const TrayFrontEnd&) = delete;
    TrayFrontEnd& operator=(const TrayFrontEnd&) = delete;

    // Follows the model from now on; the icon appears once the controller has built its menu. Where
    // no tray host is running this is said once on `out`, and the icon appears if one starts later.
    void attach();

    // Opens the menu at the icon, as a click would; false where no icon is shown (no tray host).
    bool popUp();

    // Fixed icon colours instead of the desktop palette's (tests compare pixels).
    void setIconColors(std::optional<StatusIconColors> colors);

    // The tray's context menu; on a StatusNotifierItem tray the host draws it from what Qt exports.
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    QAction* action(StatusMenu::Item item) const { return actions_[static_cast<std::size_t>(item)]; }
    // Whether the menu goes to a StatusNotifierItem host over D-Bus rather than being shown by us.
    bool exported() const { return exported_; }
    // The menu a plain click on the icon opens: the context menu, or a widget copy where that is exported.
    QMenu* popupMenu() const { return popupMenu_ ? popupMenu_.get() : menu_.get(); }
    // The icon as currently set, built from the model's icon and the colours.
    StatusMenu::Icon shownIcon() const { return shownIcon_.value_or(StatusMenu::Icon::waveform); }

    // A title as menu text: "&" is shown as itself, not taken as a mnemonic.
    static QString menuText(const std::string& title);
    // A title as the text of an exported entry, so that the host shows it as it stands.
    static QString exportedMenuText(const std::string& title);
    static constexpr const char* noTrayMessage =
        "No system tray is running; Lumeno keeps working and prints its status here.";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fill(QMenu& menu, std::array<QAction*, StatusMenu::count>& actions);
    void refresh();
    void refreshIcon(bool force);
    StatusIconColors colors() const;

    std::shared_ptr<StatusMenu> model_;
    std::ostream& out_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::array<QAction*, StatusMenu::count> actions_{};
    std::unique_ptr<QMenu> popupMenu_;
    std::array<QAction*, StatusMenu::count> popupActions_{};
    bool exported_ = false;
    std::optional<StatusMenu::Icon> shownIcon_;
    std::optional<StatusIconColors> fixedColors_;
    bool shown_ = false;
};

}  // namespace lumeno
