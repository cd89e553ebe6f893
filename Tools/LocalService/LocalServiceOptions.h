#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Result.h"

namespace lumeno {

// How the local service was asked to run (command line).
struct LocalServiceOptions {
    std::uint16_t port = 0;                        // 0: a free port
    std::filesystem::path stateDirectory;          // required
    std::optional<std::filesystem::path> certificateFile;  // with keyFile: use this instead of a new one
    std::optional<std::filesystem::path> keyFile;
    std::optional<std::filesystem::path> caFile;   // reported CA; the certificate itself when absent
    std::optional<std::filesystem::path> controlTokenFile;  // read the control secret from here
    bool autoApprove = false;
    double leaseSeconds = 60;
    bool help = false;

    static Result<LocalServiceOptions> parse(const std::vector<std::string>& arguments);
    static const char* usage();
};

}  // namespace lumeno
