#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumeno::Json {

// Compact text with keys in sorted order; invalid UTF-8 in strings becomes U+FFFD.
std::string compact(const nlohmann::json& value);
// Nothing for text that is not JSON, or that nests more than 512 levels deep.
std::optional<nlohmann::json> parse(std::string_view text);

}  // namespace lumeno::Json
