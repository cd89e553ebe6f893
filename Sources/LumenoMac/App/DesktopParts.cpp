#include "App/DesktopParts.h"

#include <cstdlib>

#include <QApplication>
#include <QCoreApplication>

#include "Desktop/CaptureDetailsWindow.h"
#include "Desktop/LegacyCommandConnection.h"
#include "Desktop/QtAlerts.h"
#include "Desktop/TrayFrontEnd.h"
#include "Login/LoginItem.h"

namespace lumeno {

namespace {

bool offscreen() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

}  // namespace

std::unique_ptr<QCoreApplication> DesktopParts::application(int& argc, char** argv, bool desktop) {
    if (!desktop) return std::make_unique<QCoreApplication>(argc, argv);
    // Qt aborts when the only platform it may use cannot open the display (a stale DISPLAY in a
    // terminal): offer the offscreen one as the last choice, which means running in the terminal.
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    const bool fallback = !chosen || !*chosen;
    if (fallback) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        setenv("QT_QPA_PLATFORM", wayland && *wayland ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
    }
    auto application = std::make_unique<QApplication>(argc, argv);
    // Programs started later (a browser, an updated instance) choose for themselves.
    if (fallback) unsetenv("QT_QPA_PLATFORM");
    // Closing a dialog must not end an application that has no main window.
    QApplication::setQuitOnLastWindowClosed(false);
    return application;
}

DesktopParts::DesktopParts(bool desktop, std::ostream& out)
    : desktop_(desktop && qobject_cast<QApplication*>(QCoreApplication::instance()) && !offscreen()), out_(out) {
    if (desktop && !desktop_) out_ << "The display could not be opened; running in the terminal." << std::endl;
}

DesktopParts::~DesktopParts() = default;

void DesktopParts::wire(AppDelegate::Dependencies& deps) {
    deps.hooks.retireLegacyCommandConnection = [] { retireLegacyCommandConnection(); };
    if (!desktop_) return;

    menu_ = deps.menu;
    deps.alerts = std::make_shared<QtAlerts>();
    // Start at login is the tray application's; a run in the terminal leaves the user's choice alone.
    loginItem_ = std::make_shared<LoginItem>(LoginItem::forCurrentUser(deps.menu, deps.workspace));
    // Weakly: the menu keeps these hooks and the login item keeps the menu.
    deps.hooks.ensureLoginItem = [item = std::weak_ptr<LoginItem>(loginItem_)] {
        if (const auto strong = item.lock()) strong->ensureLoginItem();
    };
    deps.hooks.repairLoginItem = [item = std::weak_ptr<LoginItem>(loginItem_)] {
        if (const auto strong = item.lock()) strong->repairLoginItem();
    };
    deps.hooks.showCaptureDetails = [this] { showCaptureDetails(); };
}

void DesktopParts::attach(const std::shared_ptr<AppDelegate>& delegate) {
    delegate_ = delegate;
    if (!desktop_) return;
    tray_ = std::make_unique<TrayFrontEnd>(menu_, out_);
    tray_->attach();
}

bool DesktopParts::showMenu() { return tray_ && tray_->popUp(); }

void DesktopParts::showCaptureDetails() {
    const auto delegate = delegate_.lock();
    // One window at a time: the menu stays usable while it is open.
    if (!delegate || detailsOpen_) return;
    detailsOpen_ = true;
    CaptureDetailsWindow::run(captureDetailsText(delegate->fullCaptureStatus(), delegate->lastCaptureFailure()));
    detailsOpen_ = false;
}

}  // namespace lumeno
