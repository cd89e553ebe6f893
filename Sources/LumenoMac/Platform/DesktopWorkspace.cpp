/*
 * Hands a URL to xdg-open as a detached process, after echoing it to the terminal stream if there
 * is one. Folders become file URLs first and then take the same path.
 */
#include "Platform/DesktopWorkspace.h"

#include <cstdlib>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "Log.h"

namespace lumeno {

bool DesktopWorkspace::hasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    return (x11 && *x11) || (wayland && *wayland);
}

void DesktopWorkspace::openURL(const std::string& url) { open(url, "Open this page"); }

void DesktopWorkspace::openFolder(const std::string& path) {
    open(QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString(), "Open this folder");
}

void DesktopWorkspace::open(const std::string& target, const char* what) {
    if (terminal_) *terminal_ << what << ": " << target << std::endl;
    if (!hasDisplay()) return;
    // One argument, no shell: the target cannot become a command.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{QString::fromStdString(target)})) {
        // Reached only when the process cannot be started; how xdg-open itself ends is not
        // observed.
        Log::error("capture", "could not start xdg-open");
    }
}

}  // namespace lumeno
