#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumeno::Sha256 {

// Lower-case hexadecimal digest.
std::string hex(std::string_view bytes);
// The digest of a file's contents, read in pieces; nothing when it cannot be read.
std::optional<std::string> fileHex(const std::filesystem::path& path);

using Digest = std::array<unsigned char, 32>;
Digest digest(std::string_view bytes);
std::string hex(const Digest& digest);
// The digest `hex` wrote: 64 lower-case hexadecimal digits, else nothing.
std::optional<Digest> fromHex(std::string_view hex);

// A digest over bytes that arrive in pieces, which can be asked for after any of them.
class Stream {
public:
    Stream();
    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    void update(std::string_view bytes);
    Digest digest() const;

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace lumeno::Sha256
