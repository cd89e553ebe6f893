#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno::Base64 {

std::string encode(const std::uint8_t* data, std::size_t size);
std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void append(std::string& out, std::string_view bytes);
// Standard alphabet with padding; nothing for malformed text.
std::optional<std::string> decode(std::string_view text);

}  // namespace lumeno::Base64
