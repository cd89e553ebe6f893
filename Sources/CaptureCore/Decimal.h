#pragma once

#include <cstddef>
#include <string>

// Numbers as text for files, names, the wire and the journal: always with a decimal point, whatever
// locale the process runs in (a toolkit may apply the user's locale to printf).
namespace lumeno::Decimal {

// `value` with `decimals` digits after the point, as printf's "%0<width>.<decimals>f" would give it
// in the "C" locale: zeros after the sign up to `width` characters.
std::string fixed(double value, int decimals, std::size_t width = 0);

}  // namespace lumeno::Decimal
