#include "Json.h"

namespace lumeno::Json {

std::string compact(const nlohmann::json& value) {
    // nlohmann::json keeps objects in a std::map, so keys are already sorted.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parse(std::string_view text) {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace lumeno::Json
