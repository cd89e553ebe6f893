/*
 * Spawns the updated executable on the caller's thread, then settles the outcome in a job on the
 * main queue. That job and the returned abandon action share one `LaunchState`, and its mutex
 * decides which comes first. If abandon wins, the job stops the new process and never calls the
 * completion; if the job wins, abandon finds the stored process id and stops the instance itself.
 */
#include "UpdateLauncher.h"

#include "PlatformWords.h"

#include "CrashHandler.h"
#include "Log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace lumeno {

namespace {

Error notLaunched() {
    return Error::make("LumenoUpdate", 3, std::string(PlatformWords::theSystemAtStart) + " did not launch the updated app");
}

// Guarded by `mutex`. `pid` stays 0 until the queued job has found the instance alive, so abandon
// signals nothing before that.
struct LaunchState {
    std::mutex mutex;
    bool abandoned = false;
    pid_t pid = 0;
};

// Stops an instance this process started and collects it, off the caller's thread.
void terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    // Waiting can take about 5 s (50 polls, 100 ms apart) before SIGKILL, hence the detached
    // thread.
    std::thread([pid] {
        CrashHandler::prepareThread();
        for (int i = 0; i < 50; ++i) {
            // Nonzero covers both the collected child and -1, when there is no such child to wait
            // for; either way the id must not be signalled again.
            if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }).detach();
}

Result<pid_t> spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    // Blocked and ignored signals would otherwise carry over into the new program; it starts with
    // none blocked and default handling.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so `errno` is not consulted. `argv` only
    // borrows the callers' strings, which outlive this call.
    int result = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        return Error::make(Error::posixDomain, result,
                           "Cannot start " + executable.string() + ": " + std::strerror(result));
    }
    return pid;
}

}  // namespace

std::function<void()> UpdateLauncher::launch(const std::filesystem::path& bundle, std::vector<std::string> arguments,
                                             SerialQueueRef mainQueue, Completion completion) {
    auto state = std::make_shared<LaunchState>();
    auto executable = bundle / "Contents/MacOS/LumenoMac";
    auto spawned = spawn(executable, arguments);
    mainQueue->async([state, spawned = std::move(spawned), completion = std::move(completion)]() mutable {
        std::unique_lock lock(state->mutex);
        if (state->abandoned) {
            if (spawned.ok()) terminate(*spawned);
            return;
        }
        if (!spawned.ok()) {
            lock.unlock();
            completion(spawned.error());
            return;
        }
        pid_t pid = *spawned;
        // Already gone (it could not start), or somehow this very process: not a new instance.
        bool exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
        // A collected process is never signalled again: its id may belong to someone else by now.
        if (!exited) state->pid = pid;
        // Released before the completion runs: a completion that calls the abandon action would
        // otherwise lock this non-recursive mutex twice.
        lock.unlock();
        if (exited || pid == ::getpid()) {
            completion(notLaunched());
        } else {
            completion(pid);
        }
    });
    return [state] {
        std::lock_guard lock(state->mutex);
        // A second call does nothing, so an id that may already have been collected is not
        // signalled again.
        if (state->abandoned) return;
        state->abandoned = true;
        if (state->pid > 0) terminate(state->pid);
    };
}

UpdateRelaunch::Operation UpdateLauncher::operation(std::filesystem::path bundle, std::vector<std::string> arguments,
                                                   SerialQueueRef mainQueue) {
    // The captures stay const and `launch` gets copies, so the operation can be run more than
    // once.
    return [bundle = std::move(bundle), arguments = std::move(arguments),
            mainQueue = std::move(mainQueue)](UpdateRelaunch::Completion done) -> UpdateRelaunch::Abandon {
        return launch(bundle, arguments, mainQueue, [done](Result<pid_t> launched) {
            if (!launched.ok()) {
                done(launched.error());
                return;
            }
            Log::info("capture", "Updated app started as process " + std::to_string(*launched));
            done(Ok{});
        });
    };
}

}  // namespace lumeno
