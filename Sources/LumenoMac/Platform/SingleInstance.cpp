/*
 * Decides at launch whether this process becomes the running instance. `folder` picks a private
 * directory and `claim` tries a file lock there: the winner gets a listening socket and an
 * InstanceLock, a later launch connects to that socket and waits for the answer line, and a
 * relaunch keeps retrying the lock. The lock alone decides who is the instance; the socket file is
 * created, replaced and removed only by the process that holds it.
 */
#include "Platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "Clock.h"

namespace lumeno {

namespace {

namespace fs = std::filesystem;

constexpr const char* domain = SingleInstance::errorDomain;
enum Code { noAnswer = 1, notLetGo = 2, otherUser = 3 };

Error posixError(int number, const std::string& what) {
    return Error::make(Error::posixDomain, number, what + ": " + std::strerror(number));
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// A folder of `uid`'s own that nobody else may enter (not followed when it is a link).
bool privateFolder(const fs::path& path, uid_t uid) {
    struct stat info{};
    // The mask 077 picks the group's and others' permission bits: 0700 gives 0 and passes, 0750
    // gives 050 and fails. lstat looks at a link itself, which is not a directory.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
           (info.st_mode & 077) == 0;
}

// The strict comparison leaves room for the closing zero byte: with Linux's 108-byte sun_path, a
// path of 107 bytes fits and one of 108 does not.
bool fitsAddress(const fs::path& socket) { return socket.native().size() < sizeof(sockaddr_un{}.sun_path); }

// The path must have passed `fitsAddress`, since the copy has no bound of its own. The closing
// zero comes from the zero-initialised struct.
sockaddr_un address(const fs::path& socket) {
    sockaddr_un result{};
    result.sun_family = AF_UNIX;
    std::memcpy(result.sun_path, socket.c_str(), socket.native().size());
    return result;
}

// Called with the lock held: nobody else binds here, so a file left by a crashed holder can go.
Result<int> listenAt(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return posixError(errno, "Cannot make the instance socket");
    // bind refuses a name that already exists, even when no process listens there any more. ENOENT
    // is the usual case of nothing left over.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
        // Saved first, because close may change errno.
        const int number = errno;
        ::close(fd);
        return posixError(number, "Cannot remove the old instance socket " + socket.string());
    }
    const auto where = address(socket);
    // From listen on, the kernel queues connections, so another launch can connect before this
    // process begins to accept.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 8) != 0) {
        const int number = errno;
        ::close(fd);
        return posixError(number, "Cannot listen on " + socket.string());
    }
    return fd;
}

// A connection to the running instance, or -1 while it has none (it is starting or going).
int connectTo(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto where = address(socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connecting is the request; the answer comes once the instance has shown itself.
Status askToShow(int fd, double limit) {
    // Checked before a byte is read. A peer whose user cannot be found out (-1) is refused too.
    if (SingleInstance::peerUser(fd) != static_cast<long>(::getuid())) {
        return Error::make(domain, otherUser, "Another user's program answers at the Lumeno socket; nothing was started.");
    }
    std::string answer;
    // One deadline for the whole answer, so bytes that trickle in do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (answer.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        // With less than a millisecond left, `left` truncates to 0 and counts as timed out without
        // polling.
        const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char bytes[64];
        const auto got = ::read(fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(bytes, static_cast<std::size_t>(got));
    }
    // The whole text must match: an answer cut off before its newline fails, and so does one with
    // bytes after it.
    if (answer != SingleInstance::shownAnswer) {
        return Error::make(domain, noAnswer, "Lumeno is already running but did not answer; nothing was started.");
    }
    return Ok{};
}

}  // namespace

InstanceLock::InstanceLock(int lock, int listener, fs::path socket)
    : lock_(lock), listener_(listener), socket_(std::move(socket)) {}

InstanceLock::~InstanceLock() { release(); }

// Hands over ownership: release() then finds -1 and leaves the descriptor alone. A second call
// returns -1.
int InstanceLock::takeListener() {
    const int fd = listener_;
    listener_ = -1;
    return fd;
}

void InstanceLock::release() {
    // Makes a repeated release, or the destructor after one, do nothing; otherwise it could unlink
    // the socket of the next instance.
    if (lock_ < 0) return;
    closeQuietly(listener_);
    listener_ = -1;
    // Before the lock goes: afterwards the name may already be the next instance's.
    ::unlink(socket_.c_str());
    ::close(lock_);
    lock_ = -1;
}

namespace SingleInstance {

Timing systemTiming() {
    Timing timing;
    timing.uptime = [] { return SystemClock::shared().uptime(); };
    timing.pause = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    return timing;
}

Result<fs::path> folder(const char* runtimeDirectory, const fs::path& home, const std::string& name, uid_t uid) {
    if (runtimeDirectory && runtimeDirectory[0] == '/') {
        // The runtime folder itself may be reached through a link; what matters is who may enter it.
        struct stat info{};
        if (::stat(runtimeDirectory, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
            (info.st_mode & 077) == 0) {
            return fs::path(runtimeDirectory);
        }
    }
    if (home.empty() || !home.is_absolute()) {
        return Error::make(domain, ENOENT, "No folder for the instance lock: no runtime folder and no home folder");
    }
    const auto cache = home / ".cache";
    const auto own = cache / name;
    // A failure here shows up in the mkdir below, which reports it.
    std::error_code ignored;
    fs::create_directories(cache, ignored);
    // EEXIST says only that the name is taken, perhaps by a file or a link, hence the checks that
    // follow.
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return posixError(errno, "Cannot make " + own.string());
    struct stat info{};
    // Tightens a folder of the user's own that is too open, such as 0755. Whether that worked is
    // settled by `privateFolder` below.
    if (::lstat(own.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) != 0) {
        ::chmod(own.c_str(), 0700);
    }
    if (!privateFolder(own, uid)) {
        return Error::make(domain, EPERM, own.string() + " is not a private folder of this user");
    }
    return own;
}

Result<Outcome> claim(const fs::path& folder, const std::string& name, bool relaunch, const Timing& timing) {
    const auto lockPath = folder / (name + ".lock");
    const auto socketPath = folder / (name + ".socket");
    if (!fitsAddress(socketPath)) return posixError(ENAMETOOLONG, "Cannot use " + socketPath.string());
    // The lock belongs to the open file, so without O_CLOEXEC a program started from here could
    // keep it held after this process ends. The file itself is never removed: a new file of the
    // same name could be locked by a second process at the same time.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return posixError(errno, "Cannot open " + lockPath.string());

    // Both limits count from here, over all attempts.
    const double start = timing.uptime();
    for (;;) {
        // Non-blocking, so that the loop can try the socket and watch the time between attempts.
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            auto listener = listenAt(socketPath);
            if (!listener) {
                ::close(lock);
                return listener.error();
            }
            return Outcome{std::make_unique<InstanceLock>(lock, *listener, socketPath)};
        }
        // Held by another process, or interrupted: both go on to the retry below. Other errors are
        // final.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int number = errno;
            ::close(lock);
            return posixError(number, "Cannot lock " + lockPath.string());
        }
        if (!relaunch) {
            // Once connected, the answer settles the matter; the lock is not tried again.
            if (const int connection = connectTo(socketPath); connection >= 0) {
                ::close(lock);
                // Time already spent retrying is deducted: with a limit of 15 s and a connection
                // after 4 s, 11 s remain for the answer.
                const double left = std::max(0.0, timing.answerLimit - (timing.uptime() - start));
                const auto shown = askToShow(connection, left);
                ::close(connection);
                if (!shown) return shown.error();
                return Outcome{};
            }
        }
        // The holder is between its lock and its socket, or on its way out: then the lock is free soon.
        const double limit = relaunch ? timing.handOverLimit : timing.answerLimit;
        if (timing.uptime() - start >= limit) {
            ::close(lock);
            if (relaunch) {
                const auto seconds = std::to_string(static_cast<long>(std::lround(limit)));
                return Error::make(domain, notLetGo,
                                   "The running Lumeno did not let go within " + seconds +
                                       " s; the updated Lumeno did not start.");
            }
            return Error::make(domain, noAnswer, "Lumeno is already running but did not answer; nothing was started.");
        }
        // About twenty attempts a second at most.
        timing.pause(0.05);
    }
}

// The kernel supplies these credentials, so the peer cannot state a user id of its own choosing.
long peerUser(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return -1;
    return static_cast<long>(credentials.uid);
}

}  // namespace SingleInstance

}  // namespace lumeno
