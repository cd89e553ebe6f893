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
    static inline const std::string notRootMessage =
        std::string("Audio recovery must be launched by ") + PlatformWords::theSystem + " as an approved daemon.";

    // Defaults from the build settings, overridden by the command line:
    //   --socket PATH  --application PATH  --state-directory PATH  [-- COMMAND ARGUMENT…]
    static Result<Options> parse(const std::vector<std::string>& arguments);
    static std::string usage();

    // The whole program; returns its exit status.
    static int main(int argc, char** argv);
};

}  // namespace lumeno
