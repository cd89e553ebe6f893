/*
 * Serves restart requests over a Unix socket from a single `poll` loop. A connection is accepted,
 * its peer identified, one framed request read and checked, and the request passed to the service;
 * the connection then waits, unpolled, for its reply. Replies arrive on another thread through the
 * shared `Outbox`, whose event descriptor wakes the loop to send them and close. The connection
 * map is touched only by the loop and the destructor, so it has no lock; the outbox mutex guards
 * the reply list and the stop flag.
 */
#include "AudioRecoveryServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "AtomicFile.h"
#include "AudioRecoveryPeer.h"
#include "AudioRecoveryProtocol.h"

namespace lumeno {

namespace {

using Steady = std::chrono::steady_clock;

// Takes the error number as an argument so callers can save `errno` before a cleanup call changes
// it, or name an error of their own.
Error posix(int errnoValue, const std::string& what) {
    return Error::make(Error::posixDomain, errnoValue, what + ": " + std::strerror(errnoValue));
}

}  // namespace

// Replies come from the service's queue; the serving loop writes them. Shared with the reply
// callbacks, so a reply that arrives after the server is gone finds no one to wake and is dropped.
struct AudioRecoveryServer::Outbox {
    std::mutex mutex;
    // Pairs of connection id and encoded frame. The id is used instead of a descriptor because the
    // system reuses descriptor numbers, while ids come from a counter.
    std::vector<std::pair<std::uint64_t, std::string>> replies;
    bool stopping = false;
    int wake = -1;

    // Non-blocking, so neither a write from a reply callback nor the loop's read can stall.
    Outbox() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Outbox() {
        if (wake >= 0) ::close(wake);
    }
    // Writes add up in the event counter, so several signals before the next read merge into one
    // wake-up. That loses nothing, because `deliverReplies` takes the whole list. Call it after
    // the list or flag has been changed.
    void signal() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake, &one, sizeof one);
    }
};

// One caller, from accept to close. A negative `fd` marks a connection that is already closed but
// still in the map; the loop's sweep erases it.
struct AudioRecoveryServer::Connection {
    std::uint64_t id = 0;
    int fd = -1;
    // Applies only until the request is complete; once `awaitingReply` is set, the connection is
    // neither polled nor timed out.
    Steady::time_point deadline;
    AudioRecoveryProtocol::FrameReader reader{AudioRecoveryProtocol::maxRequestBytes};
    bool awaitingReply = false;
    uid_t uid = 0;
    std::string caller;
    // Why the caller is not the installed application, as seen when it connected.
    std::optional<std::string> untrusted;
};

// Takes ownership of `listener`, which the destructor closes. Non-blocking mode is set here
// because the descriptor may come from outside, and `accept` calls `accept4` until nothing is
// left; on a blocking socket that last call would hang the loop.
AudioRecoveryServer::AudioRecoveryServer(int listener, std::shared_ptr<AudioRecoveryService> service,
                                         Configuration configuration)
    : listener_(listener), service_(std::move(service)), configuration_(std::move(configuration)),
      outbox_(std::make_shared<Outbox>()), connections_(std::make_unique<std::map<std::uint64_t, Connection>>()) {
    ::fcntl(listener_, F_SETFD, FD_CLOEXEC);
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
}

// Closes connections still waiting, without a reply. Callbacks that run later find the outbox
// gone, as they hold only weak pointers to it.
AudioRecoveryServer::~AudioRecoveryServer() {
    for (auto& [id, connection] : *connections_) ::close(connection.fd);
    if (listener_ >= 0) ::close(listener_);
}

void AudioRecoveryServer::log(const std::string& line) const {
    if (configuration_.log) configuration_.log(line);
}

// May be called from another thread, since it touches only the outbox. The flag is set before the
// signal, so a loop woken by it finds the flag; if the loop is just about to poll, the pending
// event makes `poll` return at once.
void AudioRecoveryServer::stop() {
    {
        std::lock_guard lock(outbox_->mutex);
        outbox_->stopping = true;
    }
    outbox_->signal();
}

Status AudioRecoveryServer::run() {
    if (outbox_->wake < 0) return posix(errno, "Cannot create the wake-up event");
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
        {
            std::lock_guard lock(outbox_->mutex);
            if (outbox_->stopping) return Ok{};
        }
        // Both lists are rebuilt on each pass. The listener and the wake-up event take slots 0 and
        // 1, so `ids[i - 2]` belongs to `fds[i]`.
        fds.clear();
        ids.clear();
        fds.push_back({listener_, POLLIN, 0});
        fds.push_back({outbox_->wake, POLLIN, 0});
        auto now = Steady::now();
        auto nextDeadline = Steady::time_point::max();
        for (auto& [id, connection] : *connections_) {
            // A waiting caller has nothing more to say, and polling it would wake the loop
            // repeatedly for data or a hang-up that nobody reads.
            if (connection.awaitingReply) continue;
            fds.push_back({connection.fd, POLLIN, 0});
            ids.push_back(id);
            nextDeadline = std::min(nextDeadline, connection.deadline);
        }
        int timeout = -1;
        if (nextDeadline != Steady::time_point::max()) {
            // Rounded up so the loop does not wake just before the deadline and spin: 1.2 ms left
            // becomes 2. The result is kept between 0 and 60000 ms, so an overdue deadline polls
            // without waiting and a distant one fits an `int`. With no deadline at all, -1 waits
            // indefinitely.
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextDeadline - now).count();
            timeout = static_cast<int>(std::max<decltype(wait)>(0, std::min<decltype(wait)>(wait, 60'000)));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return posix(errno, "Cannot wait for audio recovery callers");
        }
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            // One read resets the counter to zero; without it the descriptor would stay readable
            // and `poll` would return immediately each time.
            [[maybe_unused]] auto ignored = ::read(outbox_->wake, &count, sizeof count);
            deliverReplies();
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            auto it = connections_->find(ids[i - 2]);
            // Closing inside `readFrom` only sets `fd` to -1, so the entry remains valid until the
            // sweep below.
            if (it != connections_->end()) readFrom(it->second);
        }
        // Callers that said nothing in time make room for others.
        now = Steady::now();
        for (auto it = connections_->begin(); it != connections_->end();) {
            auto& connection = it->second;
            if (connection.fd < 0) {
                it = connections_->erase(it);
            } else if (!connection.awaitingReply && connection.deadline <= now) {
                log("dropped a caller that sent no request in time");
                ::close(connection.fd);
                it = connections_->erase(it);
            } else {
                ++it;
            }
        }
        // Accepting comes last, after the sweep has freed places that count towards the limits.
        // New connections are polled from the next pass on.
        if (fds[0].revents != 0) accept();
    }
}

void AudioRecoveryServer::accept() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN, or a caller that left already
        }
        // The peer's process and user are asked of the socket, not read from the request, so a
        // caller does not get to state them.
        auto peer = AudioRecoveryPeer::of(fd);
        if (!peer) {
            log("refused a caller: " + peer.error().localizedDescription());
            ::close(fd);
            continue;
        }
        auto caller = "process " + std::to_string(peer->pid) + " of user " + std::to_string(peer->uid);
        std::size_t ofUser = 0;
        for (const auto& [id, open] : *connections_) {
            if (open.fd >= 0 && open.uid == peer->uid) ++ofUser;
        }
        // Connections waiting for a reply count towards both limits. The limit per user keeps one
        // user from taking up the total.
        if (connections_->size() >= configuration_.maxConnections || ofUser >= configuration_.maxConnectionsPerUser) {
            log("refused " + caller + ": too many connections");
            ::close(fd);
            continue;
        }
        Connection connection;
        connection.id = nextConnection_++;
        connection.fd = fd;
        connection.uid = peer->uid;
        connection.caller = caller;
        // Looked at now, while the process is most likely still the one that connected.
        if (auto trusted = AudioRecoveryPeer::checkRunsBinary(peer->pid, configuration_.application); !trusted) {
            // Only recorded here; `request` refuses the caller once a whole request has been read,
            // so that the refusal goes out as a proper reply.
            connection.untrusted = trusted.error().localizedDescription();
        }
        connection.deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                  std::chrono::duration<double>(configuration_.requestTimeout));
        connections_->emplace(connection.id, std::move(connection));
    }
}

void AudioRecoveryServer::readFrom(Connection& connection) {
    char buffer[512];
    // Reads until the socket is empty, the frame is decided or the peer is gone. A partial frame
    // stays in the connection's reader, and the next pass continues from there.
    for (;;) {
        ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Any other receive error is handled like an orderly close.
            n = 0;
        }
        if (n == 0) {
            // Gone before a whole request: nothing to answer.
            ::close(connection.fd);
            connection.fd = -1;
            return;
        }
        auto state = connection.reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (state == AudioRecoveryProtocol::FrameReader::State::tooLarge) {
            log("refused a request larger than any valid one");
            return refuse(connection, invalidRequestMessage);
        }
        if (state == AudioRecoveryProtocol::FrameReader::State::complete) return request(connection);
    }
}

void AudioRecoveryServer::request(Connection& connection) {
    // Decoding serves only as a check; the decoded value is not used. It comes before the caller
    // check, so a malformed request gets the invalid-request message whoever sent it.
    if (auto decoded = AudioRecoveryProtocol::decodeRequest(connection.reader.payload()); !decoded) {
        log("refused an invalid request: " + decoded.error().localizedDescription());
        return refuse(connection, invalidRequestMessage);
    }
    if (connection.untrusted) {
        log("refused " + connection.caller + ": " + *connection.untrusted);
        return refuse(connection, untrustedCallerMessage);
    }
    // Set before the service is called, so the connection leaves polling and the deadline no
    // longer applies while the restart runs.
    connection.awaitingReply = true;
    auto id = connection.id;
    std::weak_ptr<Outbox> outbox = outbox_;
    auto logger = configuration_.log;
    auto caller = connection.caller;
    // The callback captures copies and a weak pointer, never the connection or the server, because
    // either may be gone when it runs. The user id passed on is the one read from the socket at
    // accept time.
    service_->restartAudio(connection.uid, [outbox, id, logger, caller](bool ok, const std::string& message) {
        if (logger) logger("restart requested by " + caller + ": " + message);
        auto box = outbox.lock();
        if (!box) return;
        {
            std::lock_guard lock(box->mutex);
            box->replies.emplace_back(id, AudioRecoveryProtocol::replyFrame({ok, message}));
        }
        box->signal();
    });
}

// Sends one attempt at a failure reply and closes. The result is ignored because the connection
// ends either way, and `MSG_NOSIGNAL` keeps a departed caller from raising SIGPIPE.
void AudioRecoveryServer::refuse(Connection& connection, const std::string& message) {
    auto frame = AudioRecoveryProtocol::replyFrame({false, message});
    [[maybe_unused]] auto ignored = ::send(connection.fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(connection.fd);
    connection.fd = -1;
}

void AudioRecoveryServer::deliverReplies() {
    std::vector<std::pair<std::uint64_t, std::string>> replies;
    {
        std::lock_guard lock(outbox_->mutex);
        // Swapping empties the list under the lock, and the sending happens outside it, so reply
        // callbacks are not held up by socket calls.
        replies.swap(outbox_->replies);
    }
    for (auto& [id, frame] : replies) {
        auto it = connections_->find(id);
        if (it == connections_->end()) continue;
        // A reply is far smaller than a socket buffer; a caller that left simply misses it.
        [[maybe_unused]] auto ignored =
            ::send(it->second.fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(it->second.fd);
        connections_->erase(it);
    }
}

Result<int> AudioRecoveryServer::listen(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto text = path.string();
    // Room for the terminating null is required, so a path as long as `sun_path` is already too
    // long. An empty path gives the same error.
    if (text.empty() || text.size() >= sizeof address.sun_path) return posix(ENAMETOOLONG, "Cannot listen on " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    auto folder = path.parent_path();
    if (!folder.empty()) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0) {
            if (auto made = AtomicFile::ensureDirectory(folder, 0755); !made) return made.error();
        }
    }
    struct stat existing{};
    // `lstat` does not follow links, so a symbolic link at the path counts as something other than
    // a socket and is refused with EEXIST instead of being removed.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return posix(EEXIST, "Cannot listen on " + text);
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return posix(errno, "Cannot create a socket");
    auto fail = [&](const std::string& what) -> Result<int> {
        // Saved before `close`, which may overwrite `errno`.
        int saved = errno;
        ::close(fd);
        return posix(saved, what + " " + text);
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail("Cannot bind");
    // Every local user may connect; each is served on behalf of its own user only.
    if (::chmod(path.c_str(), 0666) != 0) return fail("Cannot set permissions on");
    if (::listen(fd, 16) != 0) return fail("Cannot listen on");
    return fd;
}

// Follows the systemd socket-activation protocol, in which passed descriptors start at 3. The
// process id must be ours, since the variables could have been inherited from a parent they were
// meant for. Exactly one socket is accepted; with two, the result is empty and the caller creates
// its own. On success the variables are removed, so commands started later do not inherit them.
std::optional<int> AudioRecoveryServer::activatedListener() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (!pid || !count) return std::nullopt;
    if (std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid()) || std::strtol(count, nullptr, 10) != 1) {
        return std::nullopt;
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    constexpr int firstPassedFd = 3;
    return firstPassedFd;
}

}  // namespace lumeno
