/*
 * Builds the names and paths of the audio recovery daemon from the build settings. The unit names
 * and both folders go through service(), so a change there moves all of them together, while the
 * binaries and the restart command are taken from the settings as they are.
 */
#include "AudioRecoveryIdentity.h"

#include "AudioRecoverySettings.h"
#include "BuildSettings.h"

namespace lumeno {

namespace settings = build::audioRecovery;

std::string AudioRecoveryIdentity::service() { return std::string(build::applicationIdentifier) + ".audio-recovery"; }
std::string AudioRecoveryIdentity::serviceUnit() { return service() + ".service"; }
std::string AudioRecoveryIdentity::socketUnit() { return service() + ".socket"; }

std::filesystem::path AudioRecoveryIdentity::socketDirectory() {
    return std::filesystem::path(settings::runDirectory) / service();
}
std::filesystem::path AudioRecoveryIdentity::socketPath() { return socketDirectory() / socketName; }

std::filesystem::path AudioRecoveryIdentity::stateDirectory() {
    return std::filesystem::path(settings::stateDirectory) / service();
}
std::filesystem::path AudioRecoveryIdentity::checkpoint(uid_t user) { return checkpoint(stateDirectory(), user); }
// Takes the state folder as a parameter, so the same layout can be had under another root: user
// 1000 gets "1000/last-attempt" below it.
std::filesystem::path AudioRecoveryIdentity::checkpoint(const std::filesystem::path& stateDirectory, uid_t user) {
    return stateDirectory / std::to_string(user) / checkpointName;
}

std::filesystem::path AudioRecoveryIdentity::applicationBinary() { return settings::installedApplication; }
std::filesystem::path AudioRecoveryIdentity::helperBinary() { return settings::installedHelper; }

// Copies the arguments unchanged; a "{uid}" in them is still to be filled in by the caller.
std::vector<std::string> AudioRecoveryIdentity::restartCommand() {
    return std::vector<std::string>(settings::restartCommand.begin(), settings::restartCommand.end());
}

}  // namespace lumeno
