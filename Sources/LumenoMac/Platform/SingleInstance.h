#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Result.h"

namespace lumeno {

// What the one running instance holds: an exclusive lock on "<name>.lock" and a listening Unix socket
// "<name>.socket" beside it, in a folder only this user can enter. The kernel drops the lock of an
// instance that dies, so a crash leaves nothing that blocks the next launch (a stale socket file is
// replaced by whoever takes the lock next).
class InstanceLock {
public:
    InstanceLock(int lock, int listener, std::filesystem::path socket);
    // Releases.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The listening socket; from now on the caller closes it, before release().
    int takeListener();
    const std::filesystem::path& socket() const { return socket_; }
    // Removes the socket file and drops the lock: the next launch becomes the running instance.
    void release();

private:
    int lock_;
    int listener_;
    std::filesystem::path socket_;
};

// One instance per user. The first launch takes the lock; a later one finds it taken, asks the
// running instance over the socket to show itself and says so. A relaunch after an update instead
// waits for the old instance to let go. Runs before anything of the user's (the journal, a lease, the
// microphone) is touched, without Qt.
namespace SingleInstance {

// Refusals (the running instance did not answer or let go, or is not this user's); other errors are the
// system's (the folder or the lock cannot be used).
inline constexpr const char* errorDomain = "LumenoInstance";

// Text the running instance answers with once it has shown itself.
inline constexpr const char* shownAnswer = "shown\n";

inline constexpr const char* alreadyRunning = "Lumeno is already running; showed it.";

struct Timing {
    // Monotonic seconds, and a wait of about that many.
    std::function<double()> uptime;
    std::function<void(double)> pause;
    // A running instance binds its socket right after taking the lock, then answers from its event loop.
    double answerLimit = 15;
    // A relaunch: the old instance lets go once its last step has been done. The launch step's limit.
    double handOverLimit = 20;
};
Timing systemTiming();

struct Outcome {
    // Set when this process is now the one instance; empty when another one showed itself.
    std::unique_ptr<InstanceLock> lock;
};

// The private folder for the lock and the socket: `runtimeDirectory` (XDG_RUNTIME_DIR) when it is an
// absolute path to a folder of `uid`'s own that nobody else may enter; otherwise "<home>/.cache/<name>",
// made so. An error when neither is usable.
Result<std::filesystem::path> folder(const char* runtimeDirectory, const std::filesystem::path& home,
                                     const std::string& name, uid_t uid);

// Takes the lock in `folder` or, when another instance holds it, asks that one to show itself. With
// `relaunch`, waits for the holder to let go instead. Errors say what the user should know: the
// running instance did not answer, or did not let go in time.
Result<Outcome> claim(const std::filesystem::path& folder, const std::string& name, bool relaunch,
                      const Timing& timing);

// The user id of the process at the other end of a connected Unix socket, or -1.
long peerUser(int socket);

}  // namespace SingleInstance

}  // namespace lumeno
