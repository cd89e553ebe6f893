#pragma once

#include <memory>
#include <ostream>

#include "Controller/AppDelegate.h"

class QCoreApplication;

namespace lumeno {

class LoginItem;
class TrayFrontEnd;

// What the application adds on a desktop: the tray icon and menu, alerts as windows, start at login,
// the capture details window; and, on a desktop or not, the retirement of the earlier companion
// product's credential.
class DesktopParts {
public:
    // A QApplication for the tray, a QCoreApplication otherwise. Where the display cannot be opened the
    // application falls back to the terminal instead of aborting.
    static std::unique_ptr<QCoreApplication> application(int& argc, char** argv, bool desktop);

    // `desktop`: the tray front end was asked for; it is used when the application got a display.
    DesktopParts(bool desktop, std::ostream& out);
    ~DesktopParts();

    DesktopParts(const DesktopParts&) = delete;
    DesktopParts& operator=(const DesktopParts&) = delete;

    // Before the controller is created: its alerts and the hooks it calls.
    void wire(AppDelegate::Dependencies& deps);
    // After: shows the tray once the controller has built its menu.
    void attach(const std::shared_ptr<AppDelegate>& delegate);

    bool desktop() const { return desktop_; }
    // Opens the tray menu; false where there is none to open.
    bool showMenu();

private:
    void showCaptureDetails();

    bool desktop_;
    std::ostream& out_;
    std::shared_ptr<StatusMenu> menu_;
    std::shared_ptr<LoginItem> loginItem_;
    std::weak_ptr<AppDelegate> delegate_;
    std::unique_ptr<TrayFrontEnd> tray_;
    bool detailsOpen_ = false;
};

}  // namespace lumeno
