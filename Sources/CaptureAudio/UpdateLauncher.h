#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Result.h"
#include "SerialQueue.h"
#include "UpdateRelaunch.h"

namespace lumeno {

// Starts the application in an application folder as a new, separate instance: its executable
// "Contents/MacOS/LumenoMac" in a session of its own, detached from this process's terminal and
// process group, so that it keeps running when this instance exits.
class UpdateLauncher {
public:
    using Completion = std::function<void(Result<pid_t>)>;

    // Starts the executable with `arguments` and calls `completion` on `mainQueue` with its process
    // id, or an error. Returns the abandon action: after it, a launch that answers late is stopped,
    // and an instance already reported is terminated.
    static std::function<void()> launch(const std::filesystem::path& bundle, std::vector<std::string> arguments,
                                        SerialQueueRef mainQueue, Completion completion);

    // The launch step of the supervised restart: launches `bundle` and logs the new process id.
    static UpdateRelaunch::Operation operation(std::filesystem::path bundle, std::vector<std::string> arguments,
                                               SerialQueueRef mainQueue);
};

}  // namespace lumeno
