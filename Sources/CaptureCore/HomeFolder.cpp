/*
 * Takes the home folder from the environment first and falls back to the password database,
 * accepting only absolute paths.
 */
#include "HomeFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace lumeno::HomeFolder {

Result<std::filesystem::path> path() {
    if (const char* value = std::getenv("HOME"); value && value[0] == '/') return std::filesystem::path(value);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int status = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (status != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') {
        // getpwuid_r returns its error number directly; a missing entry is status 0 with a null
        // result, hence ENOENT.
        return Error::make(Error::posixDomain, status != 0 ? status : ENOENT,
                           "The home folder is unknown: HOME is not set and the account has none.");
    }
    return std::filesystem::path(found->pw_dir);
}

}  // namespace lumeno::HomeFolder
