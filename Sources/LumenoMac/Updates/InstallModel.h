#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace lumeno {

// How this copy of Lumeno was installed, read at start from who owns the application folder (the
// folder that holds "Lumeno.app"), since that decides whether an update could be swapped in at all.
enum class InstallModel {
    // Owned by someone else (root, from the package): the system's package manager updates it, so
    // the updater never downloads.
    system,
    // Owned and writable by the user running it (unpacked into a home folder; also a copy of root's
    // own elsewhere than the package's place, run by root): it updates itself.
    perUser,
};

namespace InstallModels {

// The model of the copy whose "Lumeno.app" is `bundle`, for `user`. The copy at the package's own
// place (`installedBundle`) is always a system install, even for root, so that nothing but the package
// manager replaces the package's files. A folder that cannot be read counts as a system install:
// nothing is downloaded that could not be installed.
InstallModel of(const std::filesystem::path& bundle, uid_t user, const std::filesystem::path& installedBundle);

// "Lumeno.app" of the installed application binary.
std::filesystem::path installedBundle();

// The updater's report when a system install is offered a newer version.
std::string packageManagerText(const std::string& version);

}  // namespace InstallModels

}  // namespace lumeno
