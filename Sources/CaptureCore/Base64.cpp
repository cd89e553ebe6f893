/*
 * Converts between bytes and Base64 text through OpenSSL's block functions, feeding them pieces of
 * whole triples or quads so that no padding arises between pieces. Both `encode` forms go through
 * `append`, while `decode` checks the text itself before handing it over.
 */
#include "Base64.h"

#include <openssl/evp.h>

namespace lumeno::Base64 {

void append(std::string& out, std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t written = out.size();
    // Each started triple takes 4 characters, so 4 bytes need 8. EVP_EncodeBlock also writes a
    // zero after its output; the next piece overwrites it, and the last one falls on the string's
    // own terminator.
    out.resize(written + 4 * ((size + 2) / 3));
    // EVP_EncodeBlock takes an int length; large inputs go in pieces of whole triples.
    constexpr std::size_t piece = 3 * 1024 * 1024;
    for (std::size_t offset = 0; offset < size; offset += piece) {
        std::size_t n = std::min(piece, size - offset);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                            data + offset, static_cast<int>(n)));
    }
    out.resize(written);
}

std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    append(out, std::string_view(reinterpret_cast<const char*>(data), size));
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out;
    append(out, bytes);
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    // The first '=' must belong to the final padding: in "ab=c" it stands at 2, before 4 - 1, so
    // the text is refused. Without any '=' the search gives npos, which passes.
    if (text.find('=') < text.size() - pad) return std::nullopt;
    std::string out(3 * text.size() / 4, '\0');
    constexpr std::size_t piece = 4 * 1024 * 1024;
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < text.size(); offset += piece) {
        std::size_t n = std::min(piece, text.size() - offset);
        int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                  reinterpret_cast<const unsigned char*>(text.data() + offset), static_cast<int>(n));
        if (got < 0) return std::nullopt;
        written += static_cast<std::size_t>(got);
    }
    // The block decoder counts padding as zero bytes: "TQ==" yields 3, and taking off the 2 padded
    // ones leaves the single byte "M".
    out.resize(written - pad);
    return out;
}

}  // namespace lumeno::Base64
