#pragma once

#include <optional>
#include <string>

namespace lumeno::Iso8601 {

// UTC, e.g. "2026-12-15T02:52:56Z" or, with milliseconds, "2026-12-15T02:52:56.123Z".
std::string format(double secondsSince1970, bool milliseconds = false);
// Accepts both forms above; nothing for anything else.
std::optional<double> parse(const std::string& text);

}  // namespace lumeno::Iso8601
