#pragma once

#include <filesystem>

#include "Result.h"

namespace lumeno::HomeFolder {

// The user's home folder: HOME when it is an absolute path, else the password database's entry.
// Every per-user path of the application hangs off it, which is also how tests redirect them.
Result<std::filesystem::path> path();

}  // namespace lumeno::HomeFolder
