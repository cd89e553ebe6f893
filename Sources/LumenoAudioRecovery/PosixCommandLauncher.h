#pragma once

#include "CommandLauncher.h"

namespace lumeno {

// posix_spawn with a bare environment (PATH=/usr/bin:/bin), "/" as working folder, the null device
// as standard input, output and error, default signal handling, and a process group of its own.
class PosixCommandLauncher final : public CommandLauncher {
public:
    Result<std::shared_ptr<LaunchedCommand>> launch(const std::vector<std::string>& arguments,
                                                    std::function<void(int status)> exited) override;
};

}  // namespace lumeno
