/*
 * Makes, reads and prints 16-byte UUIDs. `parse` accepts either letter case and `string` writes
 * upper case, so text that goes through both comes out normalised.
 */
#include "Uuid.h"

#include <openssl/rand.h>

#include <cctype>
#include <random>

namespace lumeno {

Uuid Uuid::random() {
    Uuid uuid;
    // `RAND_bytes` reports success as exactly 1; any other result leads to the fallback.
    if (RAND_bytes(uuid.bytes_.data(), static_cast<int>(uuid.bytes_.size())) != 1) {
        // The system generator is the fallback when OpenSSL cannot seed itself.
        std::random_device device;
        for (auto& b : uuid.bytes_) b = static_cast<std::uint8_t>(device());
    }
    // Sets the version in the high nibble of byte 6 and the variant in the top two bits of byte 8:
    // 0xFF becomes 0x4F and 0xBF.
    uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0F) | 0x40);
    uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3F) | 0x80);
    return uuid;
}

// Checks the layout only, not the version or variant bits.
std::optional<Uuid> Uuid::parse(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        // Reading `i + 1` stays in range: the length is 36 and each group between dashes has an
        // even number of digits. "4a" gives 4 and 10, stored as 0x4A.
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        uuid.bytes_[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return uuid;
}

std::string Uuid::string() const {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte offsets 4, 6, 8 and 10 are the text positions 8, 13, 18 and 23 that `parse` checks.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0F]);
    }
    return out;
}

}  // namespace lumeno
