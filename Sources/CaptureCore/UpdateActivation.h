#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumeno {

// The "updateActivation" record: written at every state change of the supervised restart and read
// at the next launch to tell a finished restart from an interrupted one.
namespace UpdateActivation {

inline constexpr const char* defaultsKey = "updateActivation";

// {"version", "state", "updated_at"}; "unknown" when nothing is staged.
nlohmann::json record(const std::optional<std::string>& stagedVersion, const std::string& state, double now);

struct LaunchCheck {
    // The record to write back, when the restart has just succeeded.
    std::optional<nlohmann::json> rewrite;
    // The previous restart did not finish: show the interrupted title.
    bool interrupted = false;
};

// What the launch does with the stored record (absent or not an object: nothing).
LaunchCheck atLaunch(const std::optional<nlohmann::json>& stored, const std::string& clientVersion, double now);

}  // namespace UpdateActivation

}  // namespace lumeno
