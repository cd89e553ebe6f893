#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "PlatformWords.h"
#include "Result.h"

namespace lumeno {

// The daemon program: its options, the root check, and the wiring of service and server.
class AudioRecoveryDaemon {
public:
    struct Options {
        // Absent: the socket systemd passed in, or else the installed socket path.
        std::optional<std::filesystem::path> socket;
        std::filesystem::path application;
        std::filesystem::path stateDirectory;
        std::vector<std::string> command;
        bool help = false;
    };

    static constexpr int notRootStatus = 77;
    static constexpr int usageStatus = 64;
    static constexpr int registrationUsageStatus = 2;
    static inline const std::string registrationNotRootMessage =
        "Switching audio recovery on or off needs an administrator: run this as root.";
    static inline const std::string notRootMessage =
        std::string("Audio recovery must be launched by ") + PlatformWords::theSystem + " as an approved daemon.";

    // Defaults from the build settings, overridden by the command line:
    //   --socket PATH  --application PATH  --state-directory PATH  [-- COMMAND ARGUMENT…]
    static Result<Options> parse(const std::vector<std::string>& arguments);
    static std::string usage();

    // `register` and `unregister` switch the helper's socket on or off; this is the program the
    // polkit action allows, so nothing from outside (arguments, environment) may shape the command.
    // Empty for any other arguments.
    static std::vector<std::string> registrationCommand(const std::vector<std::string>& arguments);
    static bool isRegistration(const std::vector<std::string>& arguments);
    static std::string registrationUsage();

    // The whole program; returns its exit status.
    static int main(int argc, char** argv);
};

}  // namespace lumeno
