#pragma once

#include <filesystem>
#include <string>

#include "System/ServiceManager.h"

namespace lumeno {

// Start at login as an XDG autostart entry: "<config>/autostart/<application identifier>.desktop",
// where <config> is XDG_CONFIG_HOME or ~/.config. The entry is "enabled" when it starts this program
// and nobody switched it off; switched off in the desktop's start-up settings (Hidden or
// X-GNOME-Autostart-enabled=false) it "requires approval", and registering leaves that choice alone.
// An entry that starts another program (an older install) reads as not registered and is replaced.
class XdgAutostart final : public ServiceManager {
public:
    XdgAutostart(std::filesystem::path configDirectory, std::string applicationIdentifier,
                 std::filesystem::path executable);

    // The user's configuration folder and this process's executable.
    static XdgAutostart forCurrentUser(const std::string& applicationIdentifier);
    static std::filesystem::path userConfigDirectory();

    Registration status() override;
    Status registerService() override;
    Status unregisterService() override;
    // Writes the entry switched on, overriding a switch-off: the user asked for it from our menu.
    Status approve();

    const std::filesystem::path& entryPath() const { return entryPath_; }
    std::filesystem::path autostartFolder() const { return entryPath_.parent_path(); }
    // The entry's Exec value for `executable`, quoted as desktop entries require.
    static std::string execValue(const std::filesystem::path& executable);

private:
    Status write();

    std::filesystem::path entryPath_;
    std::filesystem::path executable_;
};

}  // namespace lumeno
