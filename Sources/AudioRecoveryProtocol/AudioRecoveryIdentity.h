#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumeno {

// Names shared by the application and the helper daemon, all derived from the application identifier.
struct AudioRecoveryIdentity {
    // The application identifier followed by ".audio-recovery": the daemon's name.
    static std::string service();
    // The systemd units that register the daemon (service name + ".service" / ".socket").
    static std::string serviceUnit();
    static std::string socketUnit();
    // The root-owned folder under the runtime folder that holds the daemon's socket, and the socket.
    static std::filesystem::path socketDirectory();
    static std::filesystem::path socketPath();
    // The daemon's state folder under /var/lib, and the cooldown file "last-attempt" of one user, in
    // a folder named by the user's id: each user's attempts count only against that user.
    static std::filesystem::path stateDirectory();
    static std::filesystem::path checkpoint(uid_t user);
    static std::filesystem::path checkpoint(const std::filesystem::path& stateDirectory, uid_t user);
    // The installed binaries: the caller the daemon expects, and the daemon the units start.
    static std::filesystem::path applicationBinary();
    static std::filesystem::path helperBinary();
    // The restart command and its arguments; "{uid}" in an argument stands for the requesting user.
    static std::vector<std::string> restartCommand();

    static constexpr const char* checkpointName = "last-attempt";
    static constexpr const char* socketName = "socket";
};

}  // namespace lumeno
