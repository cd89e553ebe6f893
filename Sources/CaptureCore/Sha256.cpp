/*
 * Computes SHA-256 through OpenSSL's EVP interface for a file, for bytes in memory or for a stream
 * fed in pieces, and converts digests to and from hex. Files and streams follow the same order:
 * initialise a context, update it with each piece, then finalise. File hashing and hex parsing
 * report failure as an empty optional, while Stream throws std::bad_alloc.
 */
#include "Sha256.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <new>

namespace lumeno::Sha256 {

namespace {

std::string hexDigits(const unsigned char* digest, unsigned int length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first, so byte 0xA7 becomes "a7".
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::optional<std::string> fileHex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buffer[64 * 1024];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes up short and puts the stream in a failed state, but the
        // bytes it did deliver still belong in the hash.
        if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file does not set the bad bit; a read error does, and then a digest
    // of part of the file must not be returned.
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    return hexDigits(digest, length);
}

Digest digest(std::string_view bytes) {
    Digest out{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

std::string hex(const Digest& digest) { return hexDigits(digest.data(), static_cast<unsigned int>(digest.size())); }

std::string hex(std::string_view bytes) { return hex(digest(bytes)); }

std::optional<Digest> fromHex(std::string_view hex) {
    static const auto values = [] {
        std::array<signed char, 256> table{};
        table.fill(-1);
        // Only lowercase letters are entered below, so uppercase hex is rejected.
        for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
        return table;
    }();
    Digest out{};
    if (hex.size() != out.size() * 2) return std::nullopt;
    int invalid = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = values[static_cast<unsigned char>(hex[2 * i])];
        const int low = values[static_cast<unsigned char>(hex[2 * i + 1])];
        // A bad digit is -1, and OR keeps its sign bit, so one anywhere leaves the result negative
        // for the single check after the loop. Valid digits, 0 to 15, never do.
        invalid |= high | low;
        out[i] = static_cast<unsigned char>((high << 4) | (low & 0x0f));
    }
    if (invalid < 0) return std::nullopt;
    return out;
}

struct Stream::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Stream::Stream() : context_(std::make_unique<Context>()) {
    if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
// Defaulted here, after Context is defined, because destroying one needs the complete type.
Stream::~Stream() = default;
// A moved-from Stream has no context, so it may only be destroyed or assigned to.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

void Stream::update(std::string_view bytes) { EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()); }

Digest Stream::digest() const {
    // Taken from a copy, so that more bytes can follow.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_->md.get()) != 1) throw std::bad_alloc();
    Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.get(), out.data(), &length);
    return out;
}

}  // namespace lumeno::Sha256
