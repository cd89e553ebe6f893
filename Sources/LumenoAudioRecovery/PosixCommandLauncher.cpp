#include "PosixCommandLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace lumeno {

namespace {

class PosixCommand final : public LaunchedCommand {
public:
    explicit PosixCommand(pid_t pid) : pid_(pid) {}

    void kill() override {
        std::lock_guard lock(mutex_);
        // Until `exited_` is set the process is not reaped, so its id (and group id) cannot be reused.
        if (exited_) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    // Waits for the end without reaping, marks it, then reaps.
    int wait() {
        siginfo_t info{};
        int result;
        do {
            result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        } while (result != 0 && errno == EINTR);
        std::lock_guard lock(mutex_);
        exited_ = true;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (result != 0) return -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return WTERMSIG(status);
        return -1;
    }

private:
    pid_t pid_;
    std::mutex mutex_;
    bool exited_ = false;
};

Error spawnError(int code, const std::string& program) {
    return Error::make(Error::posixDomain, code, "Cannot launch " + program + ": " + std::strerror(code));
}

}  // namespace

Result<std::shared_ptr<LaunchedCommand>> PosixCommandLauncher::launch(const std::vector<std::string>& arguments,
                                                                      std::function<void(int status)> exited) {
    if (arguments.empty()) return spawnError(EINVAL, "an empty command");
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    // The daemon blocks its stop signals; the command must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* environment[] = {path, nullptr};

    pid_t pid = 0;
    int code = ::posix_spawn(&pid, arguments.front().c_str(), &actions, &attributes, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0) return spawnError(code, arguments.front());

    auto command = std::make_shared<PosixCommand>(pid);
    std::thread([command, exited = std::move(exited)] { exited(command->wait()); }).detach();
    return std::shared_ptr<LaunchedCommand>(command);
}

}  // namespace lumeno
