#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A private folder under the temporary folder, made once per fuzz process, for targets whose parser
// reads a file.
inline const std::filesystem::path& scratchFolder(const char* name) {
    static const std::filesystem::path path = [name] {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return path;
}
