#pragma once

#include <cstddef>
#include <string>

namespace lumeno::StatusLine {

// The longest line the menu shows whole, in user-perceived characters.
inline constexpr std::size_t maximumLength = 56;

// `text` as one menu line: line feeds become spaces, and a longer line keeps its first 55
// characters followed by "…".
std::string menuLine(const std::string& text);

}  // namespace lumeno::StatusLine
