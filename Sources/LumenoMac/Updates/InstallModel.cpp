#include "Updates/InstallModel.h"

#include <sys/stat.h>

#include "AudioRecoveryIdentity.h"
#include "PlatformWords.h"

namespace lumeno::InstallModels {

InstallModel of(const std::filesystem::path& bundle, uid_t user, const std::filesystem::path& installedBundle) {
    std::error_code ignored;
    if (std::filesystem::equivalent(bundle, installedBundle, ignored)) return InstallModel::system;
    // The swap renames "Lumeno.app" inside its folder and replaces what is in it: both must be the
    // user's own and writable by the user.
    for (const auto& folder : {bundle.parent_path(), bundle}) {
        struct stat info {};
        if (folder.empty() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return InstallModel::system;
        if (info.st_uid != user || (info.st_mode & S_IWUSR) == 0) return InstallModel::system;
    }
    return InstallModel::perUser;
}

std::filesystem::path installedBundle() {
    return AudioRecoveryIdentity::applicationBinary().parent_path().parent_path().parent_path();
}

std::string packageManagerText(const std::string& version) {
    return "Lumeno " + version + " available · updates come from " + PlatformWords::packageManager;
}

}  // namespace lumeno::InstallModels
