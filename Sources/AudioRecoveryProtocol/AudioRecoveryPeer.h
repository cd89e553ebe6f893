#pragma once

#include <sys/types.h>

#include <filesystem>

#include "Result.h"

namespace lumeno {

// Who is at the other end of a Unix socket, and what each side can know of the other.
//
// The application trusts the daemon by two facts an ordinary user can check and no one but root can
// fake: the listening end belongs to root, and the socket lives in a folder only root can change.
// The daemon learns the caller's user from the kernel; whether the caller runs the installed
// application is only advisory, since a process can exec another program after it connected.
struct AudioRecoveryPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    // The kernel's record of the process that connected (or listened on) `fd`. The process id is 0
    // when that process is in another PID namespace.
    static Result<AudioRecoveryPeer> of(int fd);

    // A trusted installed binary: a regular file owned by root, writable by no one else.
    static Status checkInstalledBinary(const std::filesystem::path& binary);
    // Whether process `pid` runs exactly that file (same file system object, not merely the same name),
    // and the file is a trusted installed binary.
    static Status checkRunsBinary(pid_t pid, const std::filesystem::path& binary);
    // The same for this process.
    static Status checkSelfRunsBinary(const std::filesystem::path& binary);
    // Whether only root can add, remove or replace entries in `folder`: it and every folder above it
    // belong to root and are writable by no one else. A folder above it may be writable by all when
    // its sticky bit is set (as /tmp is), since others cannot then remove or rename root's entries.
    // Returns the folder's path without symbolic links, the one to use from here on.
    static Result<std::filesystem::path> checkRootOnlyFolder(const std::filesystem::path& folder);
};

}  // namespace lumeno
