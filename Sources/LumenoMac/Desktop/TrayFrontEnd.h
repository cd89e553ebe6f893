#pragma once

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <QObject>

#include "StatusImage.h"
#include "StatusMenu.h"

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

    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    QAction* action(StatusMenu::Item item) const { return actions_[static_cast<std::size_t>(item)]; }
    // The icon as currently set, built from the model's icon and the colours.
    StatusMenu::Icon shownIcon() const { return shownIcon_.value_or(StatusMenu::Icon::waveform); }

    // A title as menu text: "&" is shown as itself, not taken as a mnemonic.
    static QString menuText(const std::string& title);
    static constexpr const char* noTrayMessage =
        "No system tray is running; Lumeno keeps working and prints its status here.";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void refreshIcon(bool force);
    StatusIconColors colors() const;

    std::shared_ptr<StatusMenu> model_;
    std::ostream& out_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::array<QAction*, StatusMenu::count> actions_{};
    std::optional<StatusMenu::Icon> shownIcon_;
    std::optional<StatusIconColors> fixedColors_;
    bool shown_ = false;
};

}  // namespace lumeno
