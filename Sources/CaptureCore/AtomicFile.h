#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "Result.h"

namespace lumeno::AtomicFile {

// Writes to a temporary file beside `path`, syncs it and renames it over `path`, so readers see
// the old or the new contents, never a mix. Errors are in the POSIX domain.
Status write(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

// Creates the folder and its missing parents with `mode`, and sets `mode` on the folder itself.
Status ensureDirectory(const std::filesystem::path& path, mode_t mode = 0700);

// A POSIX-domain error for `errno`, naming the operation and the path.
Error posixError(int errnoValue, const std::string& what, const std::filesystem::path& path);

}  // namespace lumeno::AtomicFile
