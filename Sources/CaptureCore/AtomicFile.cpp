/*
 * Replaces files whole and prepares folders, reporting failures as POSIX errors that name the
 * path. A write goes through create, set mode, write, sync, close and rename in that order; a
 * failure before the rename takes effect removes the temporary file and leaves the target
 * untouched.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Uuid.h"

namespace lumeno::AtomicFile {

Error posixError(int errnoValue, const std::string& what, const std::filesystem::path& path) {
    return Error::make(Error::posixDomain, errnoValue,
                       what + " " + path.string() + ": " + std::strerror(errnoValue));
}

Status write(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // In the target's own folder because rename cannot cross file systems. "a/state.json" becomes
    // "a/.state.json.<uuid>.tmp".
    auto temporary = dir / ("." + path.filename().string() + "." + Uuid::random().string() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return posixError(errno, "Cannot create", temporary);
    auto fail = [&](const char* what) -> Status {
        // Saved first, since close and unlink may overwrite `errno`.
        int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return posixError(saved, what, temporary);
    };
    // The umask must not widen or narrow what the caller asked for.
    if (::fchmod(fd, mode) != 0) return fail("Cannot set permissions on");
    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Cannot write");
        }
        // A write may be partial: if 6 of 10 bytes are taken, the next round starts at byte 6 with
        // 4 left.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Must come before the rename, or a crash could leave the final name on incomplete data.
    if (::fsync(fd) != 0) return fail("Cannot sync");
    // Does not use `fail`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        return posixError(saved, "Cannot close", temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        return posixError(saved, "Cannot replace", path);
    }
    // Syncing the folder makes the rename itself durable. It is best effort, as the new contents
    // are already in place.
    int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return Ok{};
}

Status ensureDirectory(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path partial;
    // "/a/b" tries "/", "/a", then "/a/b"; those that exist are passed over.
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return posixError(errno, "Cannot create", partial);
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return posixError(errno, "Cannot read", path);
    if (!S_ISDIR(st.st_mode)) return posixError(ENOTDIR, "Not a folder:", path);
    // mkdir's mode is cut by the umask, and an existing folder may have another. Parents are left
    // as they are.
    if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
        return posixError(errno, "Cannot set permissions on", path);
    }
    return Ok{};
}

}  // namespace lumeno::AtomicFile
