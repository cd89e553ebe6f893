/*
 * Makes a uniquely named folder with mkdtemp and deletes its tree on destruction, ignoring errors.
 */
#include "TemporaryDirectory.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace lumeno::testing {

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp replaces the X characters in place, so path_ is set from the string afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "lumeno-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace lumeno::testing
