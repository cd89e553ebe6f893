#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumeno::Sha256 {

// Lower-case hexadecimal digest.
std::string hex(std::string_view bytes);
// The digest of a file's contents, read in pieces; nothing when it cannot be read.
std::optional<std::string> fileHex(const std::filesystem::path& path);

}  // namespace lumeno::Sha256
