#include "Decimal.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace lumeno::Decimal {

std::string fixed(double value, int decimals, std::size_t width) {
    // 309 integer digits at most, the point and the decimals.
    std::vector<char> buffer(320 + static_cast<std::size_t>(decimals > 0 ? decimals : 0));
    auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    std::string text = error == std::errc() ? std::string(buffer.data(), end) : std::string();
    if (text.size() < width) {
        if (std::isfinite(value)) {
            const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
            text.insert(sign, width - text.size(), '0');
        } else {
            text.insert(0, width - text.size(), ' ');  // as printf: no zeros before "nan" or "inf"
        }
    }
    return text;
}

}  // namespace lumeno::Decimal
