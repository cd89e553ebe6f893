#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Lengths in user-perceived characters (extended grapheme clusters), as people count them.
// Bytes that are not UTF-8 count as one character each.
namespace lumeno::Text {

std::size_t length(std::string_view text);
// The first `count` characters of `text`.
std::string prefix(std::string_view text, std::size_t count);

}  // namespace lumeno::Text
