#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace lumeno {

// A random (version 4) UUID; text is the canonical upper-case form.
class Uuid {
public:
    static Uuid random();
    static std::optional<Uuid> parse(const std::string& text);

    std::string string() const;
    bool operator==(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace lumeno
