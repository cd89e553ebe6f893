#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace lumeno {

// An opt-in record of what the speech gate released, for long fault runs that compare it with what the
// service stored. Off unless the environment variable LUMENO_GATE_TAP_DIR names an existing folder; each
// session then writes "<capture id>.pcm" (the audio of every released message, in order) and
// "<capture id>.chunks" (one message size in bytes a line) there.
class GateTap {
public:
    static constexpr const char* environmentVariable = "LUMENO_GATE_TAP_DIR";

    // The folder named by the environment, when it is an existing folder.
    static std::optional<std::filesystem::path> folderFromEnvironment();

    // Opens (appends to) the two files of `captureID`; an unusable name or folder leaves the tap closed,
    // and writes before the opening are not kept.
    void open(const std::filesystem::path& folder, const std::string& captureID);

    bool isOpen() const;
    // One released message; any thread. Each write is flushed, so a crash keeps what came before it.
    void write(const std::string& audio);

private:
    mutable std::mutex mutex_;
    std::ofstream pcm_;
    std::ofstream chunks_;
};

}  // namespace lumeno
