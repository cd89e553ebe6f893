#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumeno::testing {

// Writes stored (uncompressed) zip archives with any entry names and Unix modes, including the
// hostile ones ("../" names, absolute names, links) that the zip tool will not make.
class ZipWriter {
public:
    // `mode` is the full Unix mode (S_IFREG | 0644, S_IFLNK | 0777 with the target as data, ...).
    void add(const std::string& name, const std::string& data, std::uint32_t mode);
    // Adds every file, folder and link under `root`, named relative to its parent.
    void addTree(const std::filesystem::path& root);
    std::string bytes() const;
    void write(const std::filesystem::path& path) const;

    struct Entry {
        std::string name;
        std::string data;
        std::uint32_t mode;
    };
    std::vector<Entry> entries;
};

}  // namespace lumeno::testing
