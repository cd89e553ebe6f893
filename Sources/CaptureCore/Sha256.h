#pragma once

#include <string>
#include <string_view>

namespace lumeno::Sha256 {

// Lower-case hexadecimal digest.
std::string hex(std::string_view bytes);

}  // namespace lumeno::Sha256
