/*
 * Builds the restart record and interprets the stored one at launch, leaving it to the caller to
 * save any rewrite.
 */
#include "UpdateActivation.h"

namespace lumeno::UpdateActivation {

nlohmann::json record(const std::optional<std::string>& stagedVersion, const std::string& state, double now) {
    return {{"version", stagedVersion.value_or("unknown")}, {"state", state}, {"updated_at", now}};
}

LaunchCheck atLaunch(const std::optional<nlohmann::json>& stored, const std::string& clientVersion, double now) {
    if (!stored || !stored->is_object()) return {};
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = stored->find(key);
        if (it == stored->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A matching version proves success whatever state was stored. Otherwise a missing or
    // non-string state also counts as interrupted, since an empty optional differs from
    // "completed".
    if (text("version") == clientVersion) return {record(clientVersion, "completed", now), false};
    return {std::nullopt, text("state") != "completed"};
}

}  // namespace lumeno::UpdateActivation
