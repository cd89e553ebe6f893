/*
 * Starts an external tool in its own process group, drains its pipes while it runs, and turns its
 * exit into a Status. run() and count() both go through execute(); count() adds a Counter, which
 * gives standard output a second pipe and can stop the tool early. A Watchdog thread enforces the
 * time limit and shares its flags with the reading loop under a mutex. The end follows a strict
 * order: close the pipes, wait for the exit without reaping, disarm the watchdog, then reap.
 */
#include "Updates/UpdateTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "CrashHandler.h"

namespace lumeno::UpdateTool {

namespace {

constexpr const char* updateDomain = "LumenoUpdate";
// Only the last line matters; a chatty tool must not grow this without bound.
constexpr std::size_t outputLimit = 64 * 1024;

// Checks the structure: the lead byte sets how many continuation bytes must follow. C3 A9 passes;
// a C3 at the very end fails, because its second byte would lie past the text.
bool validUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (c < 0x80) extra = 0;
        else if (c >= 0xC2 && c <= 0xDF) extra = 1;
        else if (c >= 0xE0 && c <= 0xEF) extra = 2;
        else if (c >= 0xF0 && c <= 0xF4) extra = 3;
        else return false;
        if (i + extra >= text.size() && extra > 0) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

Error launchError(int code, const std::string& tool) {
    return Error::make(Error::posixDomain, code, "Cannot run " + tool + ": " + std::strerror(code));
}

// Kills the tool's process group when the limit passes, unless disarmed first.
class Watchdog {
public:
    // The group number is the tool's own pid, because execute() starts it as leader of a new
    // group.
    Watchdog(pid_t group, double limit)
        : thread_([this, group, limit] {
              CrashHandler::prepareThread();
              std::unique_lock lock(mutex_);
              auto due = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(limit, 0.0));
              // The predicate covers false wake-ups, and a false result means that the time ran
              // out while still armed. The mutex is held again at that point, so the kill and
              // fired_ cannot interleave with disarm().
              if (!wake_.wait_until(lock, due, [this] { return disarmed_; })) {
                  ::kill(-group, SIGKILL);
                  fired_ = true;
              }
          }) {}

    ~Watchdog() { disarm(); }

    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

    // Once this returns, the thread has ended and no kill can follow. A second call, such as the
    // one from the destructor, finds nothing to join.
    void disarm() {
        {
            // The lock must be released before the join: the thread needs this mutex to leave its
            // wait, and the two would otherwise block each other.
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    bool fired_ = false;
    // Declared last because members are built in order and the thread uses all those above as soon
    // as it starts.
    std::thread thread_;
};

}  // namespace

std::string lastLine(const std::string& output) {
    if (!validUtf8(output)) return "Verification failed";
    std::string last;
    std::size_t start = 0;
    while (start < output.size()) {
        // A carriage return ends a line too, and empty lines are passed over: "a\n\nb\r\n" gives
        // "b".
        auto end = output.find_first_of("\r\n", start);
        if (end == std::string::npos) end = output.size();
        if (end > start) last = output.substr(start, end - start);
        start = end + 1;
    }
    return last.empty() ? "Verification failed" : last;
}

namespace {

// Standard output, when counted: its running total, and whether the tool was stopped for it.
struct Counter {
    std::uint64_t maximum = 0;
    bool lines = false;
    std::uint64_t total = 0;

    // False once the total has passed the maximum.
    bool take(const char* data, std::size_t size) {
        // Line feeds are counted, not lines, so "a\nb" adds 1. A total equal to the maximum is
        // still accepted.
        total += lines ? static_cast<std::uint64_t>(std::count(data, data + size, '\n')) : size;
        return total <= maximum;
    }
};

// Runs the tool; standard error (and standard output, unless counted) becomes `output`.
Status execute(const std::string& tool, const std::vector<std::string>& arguments, double limit, Counter* counter) {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile, which could
    // otherwise hold the pipe open. The copies made by dup2 for the tool do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return launchError(errno, tool);
    int counted[2] = {-1, -1};
    if (counter && ::pipe2(counted, O_CLOEXEC) != 0) {
        // The close calls may overwrite errno.
        int saved = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return launchError(saved, tool);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, counter ? counted[1] : fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    // Blocked and ignored signals would pass on to the tool; it starts with nothing blocked and
    // default handling instead.
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own process group, so the watchdog also stops whatever the tool started.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char locale[] = "LC_ALL=C";
    char* environment[] = {path, locale, nullptr};

    pid_t pid = 0;
    // posix_spawn does not search PATH, so the tool must be given as a path. It returns its error
    // instead of setting errno.
    int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    // The parent must drop its write ends, or reading would never reach the end of the pipe.
    if (counter) ::close(counted[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        if (counter) ::close(counted[0]);
        return launchError(spawned, tool);
    }

    std::string output;
    {
        Watchdog watchdog(pid, limit);
        // Read while the tool runs, so a full pipe never stalls it. Once the watchdog has fired,
        // something outside the group may still hold the pipe: give up on it shortly after.
        std::optional<std::chrono::steady_clock::time_point> giveUp;
        // poll skips an entry whose descriptor is -1, so the loop below needs no special case for
        // an unused or closed pipe.
        pollfd entries[2] = {{fds[0], POLLIN, 0}, {counter ? counted[0] : -1, POLLIN, 0}};
        int open = counter ? 2 : 1;
        bool stopped = false;
        char buffer[16384];
        while (open > 0) {
            if (!giveUp && (watchdog.fired() || stopped)) {
                giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
            if (giveUp && std::chrono::steady_clock::now() >= *giveUp) break;
            // The 100 ms timeout brings the loop round to check the watchdog even when the tool
            // prints nothing.
            int ready = ::poll(entries, 2, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (entries[i].fd < 0 || entries[i].revents == 0) continue;
                ssize_t n = ::read(entries[i].fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::close(entries[i].fd);
                    entries[i].fd = -1;
                    --open;
                } else if (i == 1) {
                    // After the stop, data still in the pipe is read and dropped until it ends or
                    // the extra second is over.
                    if (!stopped && !counter->take(buffer, static_cast<std::size_t>(n))) {
                        // Enough is known: the rest is not worth producing.
                        ::kill(-pid, SIGKILL);
                        stopped = true;
                    }
                } else {
                    output.append(buffer, static_cast<std::size_t>(n));
                    // The text may grow to 128 KiB before it is cut back to its last 64 KiB, so
                    // the bytes are not shifted on each read.
                    if (output.size() > 2 * outputLimit) output.erase(0, output.size() - outputLimit);
                }
            }
        }
        for (const auto& entry : entries) {
            if (entry.fd >= 0) ::close(entry.fd);
        }
        // Wait without reaping, so the watchdog can never hit a recycled process group.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        // The tool has exited but still holds its pid. After waitpid that number may be given to
        // another process, so the watchdog must be gone first.
        watchdog.disarm();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The tool was killed here on purpose, so its signal is not a failure. The caller
        // recognises the case by a total above the maximum.
        if (stopped) return Ok{};
        // A tool ended by a signal reports the signal number as its code, so a watchdog kill gives
        // 9.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        if (WIFEXITED(status) && code == 0) return Ok{};
        return Error::make(updateDomain, code, lastLine(output));
    }
}

}  // namespace

Status run(const std::string& tool, const std::vector<std::string>& arguments, double limit) {
    return execute(tool, arguments, limit, nullptr);
}

Result<std::uint64_t> count(const std::string& tool, const std::vector<std::string>& arguments, double limit,
                            std::uint64_t maximum, bool lines) {
    Counter counter{maximum, lines};
    if (auto ran = execute(tool, arguments, limit, &counter); !ran) return ran.error();
    return counter.total;
}

}  // namespace lumeno::UpdateTool
