#include "Json.h"

namespace lumeno::Json {

std::string compact(const nlohmann::json& value) {
    // nlohmann::json keeps objects in a std::map, so keys are already sorted.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Copying or writing out a value recurses once per level of nesting, so deeper text from outside
// (a crash report, a service's answer) is not JSON this program accepts.
constexpr std::size_t maximumDepth = 512;

bool nestedTooDeeply(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maximumDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) {
    if (nestedTooDeeply(text)) return std::nullopt;
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace lumeno::Json
