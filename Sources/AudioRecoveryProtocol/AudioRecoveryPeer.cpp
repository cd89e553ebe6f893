/*
 * Checks that a process runs a given installed binary, and that files and folders can be changed
 * by root alone. The pid that of() reads from a socket can go to checkRunsBinary(), which shares
 * runs() with the check of the program itself. A check that fails yields an untrusted-peer error;
 * a failing getsockopt() or realpath() yields a POSIX error instead.
 */
#include "AudioRecoveryPeer.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AudioRecoveryProtocol.h"

namespace lumeno {

namespace {

Error untrusted(const std::string& why) {
    return Error::make(AudioRecoveryProtocol::errorDomain, AudioRecoveryProtocol::untrustedPeerCode, why);
}

// The installed file is checked first, since matching a file that other users could rewrite would
// prove nothing.
Status runs(const std::filesystem::path& executableLink, const std::string& who, const std::filesystem::path& binary) {
    if (auto installed = AudioRecoveryPeer::checkInstalledBinary(binary); !installed) return installed;
    struct stat running{};
    if (::stat(executableLink.c_str(), &running) != 0) {
        return untrusted("Cannot read the executable of " + who + ": " + std::strerror(errno) + ".");
    }
    struct stat expected{};
    if (::stat(binary.c_str(), &expected) != 0) return untrusted("Cannot read " + binary.string() + ".");
    // Compares the files, not their paths; an inode number is unique only within its device, so
    // both must match. If an update puts a new file at the path, a process started from the old
    // one no longer matches.
    if (running.st_dev != expected.st_dev || running.st_ino != expected.st_ino) {
        return untrusted(who + " does not run " + binary.string() + ".");
    }
    return Ok{};
}

}  // namespace

Result<AudioRecoveryPeer> AudioRecoveryPeer::of(int fd) {
    // The kernel records these ids itself, so they do not depend on anything the peer sends.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return Error::make(Error::posixDomain, errno, "Cannot read the peer of the audio recovery socket.");
    }
    return AudioRecoveryPeer{credentials.pid, credentials.uid, credentials.gid};
}

Status AudioRecoveryPeer::checkInstalledBinary(const std::filesystem::path& binary) {
    struct stat st{};
    if (::stat(binary.c_str(), &st) != 0) {
        return untrusted("The installed binary " + binary.string() + " cannot be read.");
    }
    if (!S_ISREG(st.st_mode)) return untrusted(binary.string() + " is not a regular file.");
    if (st.st_uid != 0) return untrusted(binary.string() + " is not owned by root.");
    // Mode 0755 passes; 0775 fails on the group's write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return untrusted(binary.string() + " is writable by users other than root.");
    }
    return Ok{};
}

Result<std::filesystem::path> AudioRecoveryPeer::checkRootOnlyFolder(const std::filesystem::path& folder) {
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) {
        return Error::make(Error::posixDomain, errno,
                           "Cannot read the folder " + folder.string() + ": " + std::strerror(errno) + ".");
    }
    std::filesystem::path real(resolved);
    std::free(resolved);
    // From the folder itself up to "/"; lstat, so a link put in place meanwhile is not followed.
    bool innermost = true;
    // No loop condition is needed: parent_path() of "/" is "/" again, and the break comes only
    // after the root has been checked too.
    for (auto at = real;; at = at.parent_path()) {
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) return untrusted("Cannot read the folder " + at.string() + ".");
        if (!S_ISDIR(st.st_mode)) return untrusted(at.string() + " is not a folder.");
        if (st.st_uid != 0) return untrusted("The folder " + at.string() + " is not owned by root.");
        bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // A parent may be writable by others if it has the sticky bit, as /tmp with mode 1777,
        // because they cannot rename or remove root's entries there. The innermost folder gets no
        // such exception, since others could still add files to it.
        if (othersWrite && (innermost || (st.st_mode & S_ISVTX) == 0)) {
            return untrusted("The folder " + at.string() + " is writable by users other than root.");
        }
        innermost = false;
        if (at == at.root_path()) break;
    }
    return real;
}

Status AudioRecoveryPeer::checkRunsBinary(pid_t pid, const std::filesystem::path& binary) {
    return runs(std::filesystem::path("/proc") / std::to_string(pid) / "exe", "process " + std::to_string(pid),
                binary);
}

Status AudioRecoveryPeer::checkSelfRunsBinary(const std::filesystem::path& binary) {
    return runs("/proc/self/exe", "this program", binary);
}

}  // namespace lumeno
