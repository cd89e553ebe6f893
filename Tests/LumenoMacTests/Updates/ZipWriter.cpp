/*
 * Builds zip archives in memory from entries whose names, contents and modes are taken as given,
 * so even a name with ".." is accepted. add and addTree collect entries in order, bytes lays them
 * out, and write saves the result. Contents are stored without compression. Sizes and offsets have
 * 32 bits and the entry count 16, so an archive must stay within those ranges.
 */
#include "Updates/ZipWriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumeno::testing {

namespace {

// The table is built once, on first use. Empty data gives 0, since the starting value is inverted
// back at the end.
std::uint32_t crc32(const std::string& data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Eight steps, one for each bit of the index; the polynomial is applied when the bit
            // shifted out is 1.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Lowest byte first, so 0x04034b50 is written as 50 4b 03 04, which begins with "PK".
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

}  // namespace

void ZipWriter::add(const std::string& name, const std::string& data, std::uint32_t mode) {
    entries.push_back({name, data, mode});
}

void ZipWriter::addTree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    // Names are relative to the parent, so they begin with the folder's own name. A trailing slash
    // on root would make base the folder itself.
    auto base = root.parent_path();
    std::vector<fs::path> paths{root};
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
    // Directory order is unspecified. Sorting makes it repeatable and puts a folder before its
    // contents.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        struct stat info {};
        // lstat describes a link itself, so it is stored as a link and not as its target.
        if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
        auto name = path.lexically_relative(base).string();
        if (S_ISDIR(info.st_mode)) {
            add(name + "/", "", info.st_mode);
        } else if (S_ISLNK(info.st_mode)) {
            add(name, fs::read_symlink(path).string(), info.st_mode);
        } else {
            std::ifstream in(path, std::ios::binary);
            std::stringstream data;
            data << in.rdbuf();
            add(name, data.str(), info.st_mode);
        }
    }
}

std::string ZipWriter::bytes() const {
    std::string out;
    std::string central;
    for (const auto& entry : entries) {
        // Taken before the header is appended, because the directory record must point to its
        // start.
        auto offset = static_cast<std::uint32_t>(out.size());
        auto crc = crc32(entry.data);
        auto size = static_cast<std::uint32_t>(entry.data.size());
        auto nameSize = static_cast<std::uint32_t>(entry.name.size());
        put32(out, 0x04034b50);
        put16(out, 10);  // version needed
        put16(out, 0);   // flags
        put16(out, 0);   // stored
        put16(out, 0);   // time
        put16(out, 0x21);  // date 1980-01-01
        put32(out, crc);
        put32(out, size);
        // Packed and unpacked size are equal, as the contents are stored.
        put32(out, size);
        put16(out, nameSize);
        put16(out, 0);
        out += entry.name;
        out += entry.data;

        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 30);  // made by Unix
        put16(central, 10);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, nameSize);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The upper half holds the Unix mode: a link with 0777 is 0xA1FF and becomes 0xA1FF0000.
        // Readers interpret it this way because the record says it was made by Unix.
        put32(central, entry.mode << 16);
        put32(central, offset);
        central += entry.name;
    }
    // Must be read before the directory is appended, while the size still marks its start.
    auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count for this disk and the total, which are equal in an archive of one part.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

void ZipWriter::write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes();
    // A failed open leaves the stream failed, so this check covers opening as well.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace lumeno::testing
