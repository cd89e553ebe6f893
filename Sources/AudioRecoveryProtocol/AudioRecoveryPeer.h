#pragma once

#include <sys/types.h>

#include <filesystem>

#include "Result.h"

namespace lumeno {

// Who is at the other end of a Unix socket, and whether it runs the one installed binary the other
// side trusts: the stand-in for a code-signing requirement.
struct AudioRecoveryPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    // The kernel's record of the process that connected (or listened on) `fd`.
    static Result<AudioRecoveryPeer> of(int fd);

    // A trusted installed binary: a regular file owned by root, writable by no one else.
    static Status checkInstalledBinary(const std::filesystem::path& binary);
    // Whether process `pid` runs exactly that file (same file system object, not merely the same name),
    // and the file is a trusted installed binary.
    static Status checkRunsBinary(pid_t pid, const std::filesystem::path& binary);
    // The same for this process.
    static Status checkSelfRunsBinary(const std::filesystem::path& binary);
};

}  // namespace lumeno
