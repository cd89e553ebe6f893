/*
 * Launches a dbus-daemon with a configuration written into the caller's folder and hands out the
 * address it prints. The constructor runs the Qt event loop until that line arrives, the process
 * ends or the wait times out, so the address can be used right after construction and is empty if
 * none was printed.
 */
#pragma once

#include <filesystem>
#include <fstream>

#include <QProcess>
#include <QString>

#include "Platform/QtTestLoop.h"

namespace lumeno::testing {

// A private bus of the system type, started and stopped by the test.
class PrivateSystemBus {
public:
    explicit PrivateSystemBus(const std::filesystem::path& folder) {
        const auto config = folder / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><listen>unix:path="
                              << (folder / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                 "<allow user=\"*\"/></policy></busconfig>\n";
        // Without forking, the daemon stays the direct child that kill() reaches; descriptor 1
        // sends the address to the output read below.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
                       QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        runQtUntil([&] { return daemon_.canReadLine() || daemon_.state() == QProcess::NotRunning; });
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateSystemBus() {
        // Waiting after the kill lets the process end before its QProcess is destroyed.
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

}  // namespace lumeno::testing
