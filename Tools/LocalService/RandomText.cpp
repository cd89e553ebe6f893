#include "RandomText.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace lumeno::RandomText {

std::string hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    // Without randomness nothing this service hands out would be a secret; there is no sensible fallback.
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) std::abort();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (auto byte : buffer) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

}  // namespace lumeno::RandomText
