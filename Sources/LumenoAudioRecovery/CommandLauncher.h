#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Result.h"

namespace lumeno {

// A command started by a CommandLauncher.
class LaunchedCommand {
public:
    virtual ~LaunchedCommand() = default;
    // SIGKILL for the command (and what it started) if it is still running; nothing otherwise.
    virtual void kill() = 0;
};

// Starts the restart command. The exit notice comes once, on any thread, with the exit status, or
// with the signal number when a signal ended the command.
class CommandLauncher {
public:
    virtual ~CommandLauncher() = default;
    virtual Result<std::shared_ptr<LaunchedCommand>> launch(const std::vector<std::string>& arguments,
                                                            std::function<void(int status)> exited) = 0;
};

}  // namespace lumeno
