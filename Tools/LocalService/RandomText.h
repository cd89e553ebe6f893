#pragma once

#include <cstddef>
#include <string>

namespace lumeno::RandomText {

// `bytes` bytes from the system's secure generator as lower-case hexadecimal digits.
std::string hex(std::size_t bytes);

}  // namespace lumeno::RandomText
