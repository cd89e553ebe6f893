/*
 * Judges whether a recorded attempt lies far enough back and turns such times into text and back;
 * `format` and `parse` are inverses for finite values, so a stored time survives the round trip
 * exactly.
 */
#include "AudioRestartCooldown.h"

#include <array>
#include <charconv>
#include <cmath>

namespace lumeno {

bool AudioRestartCooldown::allowed(std::optional<double> lastAttempt, double now) {
    if (!std::isfinite(now) || !(now > 0)) return false;
    if (!lastAttempt) return true;
    if (!std::isfinite(*lastAttempt)) return false;
    // After an attempt at 1000, a call at 2799 is refused and one at 2800 is allowed.
    return now - *lastAttempt >= seconds;
}

std::optional<double> AudioRestartCooldown::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 with `end` at
    // the "x"; comparing `end` rejects it.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // from_chars also accepts words such as "inf" and "nan".
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::string AudioRestartCooldown::format(double value) {
    // Fixed notation keeps the file a plain decimal number even where an exponent would be shorter.
    std::array<char, 400> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (error != std::errc()) return "0";
    return std::string(buffer.data(), end);
}

}  // namespace lumeno
