/*
 * Implements a root program with two modes, chosen by the first argument. `register` and
 * `unregister` run one fixed systemctl command and return its status. Otherwise the options are
 * parsed, a listening socket is taken from systemd or created, and a recovery service is served on
 * it until a stop signal or an error. The order in `main` matters: signals are blocked before
 * threads are started, and the listener exists before the service and server are built.
 */
#include "AudioRecoveryDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <iostream>
#include <thread>

#include "AudioRecoveryIdentity.h"
#include "AudioRecoveryServer.h"
#include "AudioRecoveryService.h"
#include "Clock.h"
#include "PosixCommandLauncher.h"
#include "ThreadQueue.h"

namespace lumeno {

namespace {

// Uses the same number as `usageStatus`, the exit status `main` returns when `parse` fails.
Error usageError(const std::string& message) { return Error::make("LumenoAudioRecovery", 64, message); }

void log(const std::string& line) {
    // One write per line, so lines from the service queue and the serving loop do not interleave.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

constexpr const char* systemctl = "/usr/bin/systemctl";

// Runs systemctl as root with a fixed environment; what it prints goes to our own output, so the
// caller (pkexec, then the application) sees systemctl's own error.
int runRegistration(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    // `posix_spawn` takes non-const pointers for historical reasons. They point into `command`,
    // which must outlive the call.
    for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // This environment replaces the inherited one entirely, so variables set by the caller do not
    // reach systemctl.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char language[] = "LANG=C.UTF-8";
    char* environment[] = {path, language, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input becomes /dev/null, so the command cannot read from the caller's terminal.
    // Output and error are left alone and are inherited.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // `posix_spawn` returns the error number itself instead of setting `errno`, so `code` is what
    // gets reported. It also does no PATH search; the command must begin with a full path.
    int code = ::posix_spawn(&pid, command.front().c_str(), &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) {
        log("Cannot run " + command.front() + ": " + std::strerror(code));
        return 1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait while the child is still running, so only other errors
        // give up.
        if (errno != EINTR) {
            log(std::string("Cannot wait for systemctl: ") + std::strerror(errno));
            return 1;
        }
    }
    // Follows the shell convention for a child ended by a signal: SIGKILL, number 9, gives 137. A
    // normal exit passes its own status through.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Looks only at the first word, so `register extra` still counts as registration and gets the
// registration usage text instead of an unknown-option error.
bool AudioRecoveryDaemon::isRegistration(const std::vector<std::string>& arguments) {
    return !arguments.empty() && (arguments.front() == "register" || arguments.front() == "unregister");
}

std::vector<std::string> AudioRecoveryDaemon::registrationCommand(const std::vector<std::string>& arguments) {
    // Requires exactly one argument; anything extra yields the empty command, which `main` turns
    // into the usage message and status 2.
    if (arguments.size() != 1) return {};
    if (arguments.front() == "register") {
        return {systemctl, "enable", "--now", AudioRecoveryIdentity::socketUnit()};
    }
    if (arguments.front() == "unregister") {
        // Names the service as well as the socket, because disabling only the socket would leave
        // an already running service up.
        return {systemctl, "disable", "--now", AudioRecoveryIdentity::socketUnit(), AudioRecoveryIdentity::serviceUnit()};
    }
    return {};
}

std::string AudioRecoveryDaemon::registrationUsage() { return "usage: LumenoAudioRecovery register|unregister\n"; }

std::string AudioRecoveryDaemon::usage() {
    return "usage: LumenoAudioRecovery [--socket PATH] [--application PATH] [--state-directory PATH] "
           "[-- COMMAND ARGUMENT...]\n";
}

// Later options override earlier ones, and parsing stops at the first error. `--help` does not end
// the loop, so a bad option after it is still reported as an error.
Result<AudioRecoveryDaemon::Options> AudioRecoveryDaemon::parse(const std::vector<std::string>& arguments) {
    Options options;
    options.application = AudioRecoveryIdentity::applicationBinary();
    options.stateDirectory = AudioRecoveryIdentity::stateDirectory();
    options.command = AudioRecoveryIdentity::restartCommand();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        // Captures `i` by reference and steps over the value it returns, so the loop does not read
        // that value as an option. A missing or empty value gives nothing, but one that begins
        // with a dash is accepted: `--socket --help` sets the socket to `--help`.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return std::nullopt;
            return arguments[++i];
        };
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--socket" || argument == "--application" || argument == "--state-directory") {
            auto given = value();
            if (!given) return usageError(argument + " needs a value.");
            if (argument == "--socket") options.socket = *given;
            if (argument == "--application") options.application = *given;
            if (argument == "--state-directory") options.stateDirectory = *given;
        } else if (argument == "--") {
            // Everything after `--` replaces the default restart command as a whole, even words
            // that look like options, which is why the loop ends here.
            options.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            if (options.command.empty()) return usageError("-- needs a command.");
            if (options.command.front().empty() || options.command.front()[0] != '/') {
                return usageError("The restart command must be an absolute path.");
            }
            break;
        } else {
            return usageError("Unknown option " + argument + ".");
        }
    }
    return options;
}

int AudioRecoveryDaemon::main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (isRegistration(arguments)) {
        auto command = registrationCommand(arguments);
        // Checked before the root test, so a mistyped registration gets the usage text and status
        // 2 for any user.
        if (command.empty()) {
            std::fputs(registrationUsage().c_str(), stderr);
            return registrationUsageStatus;
        }
        if (::geteuid() != 0) {
            std::fputs((registrationNotRootMessage + "\n").c_str(), stderr);
            return notRootStatus;
        }
        return runRegistration(command);
    }
    // Comes before option parsing, so even `--help` needs root and otherwise ends with status 77.
    if (::geteuid() != 0) {
        std::fputs((notRootMessage + "\n").c_str(), stderr);
        return notRootStatus;
    }
    auto options = parse(arguments);
    if (!options) {
        std::cerr << options.error().localizedDescription() << "\n" << usage();
        return usageStatus;
    }
    if (options->help) {
        std::cout << usage();
        return 0;
    }

    // Stop signals are taken by one thread; every other thread, and the commands, never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // A new thread inherits the signal mask of its creator. Blocking here, before the service
    // queue and the waiting thread exist, keeps a stop signal pending until `sigwait` collects it;
    // blocking later would leave earlier threads open to the default action, which ends the
    // process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The exit of the restart command must be waitable whatever our parent left us.
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<int> listener;
    // An explicit `--socket` skips the socket passed in by systemd. Without it, that socket is
    // preferred and the installed path is the last resort.
    if (!options->socket) listener = AudioRecoveryServer::activatedListener();
    if (!listener) {
        auto created = AudioRecoveryServer::listen(options->socket.value_or(AudioRecoveryIdentity::socketPath()));
        if (!created) {
            log("Audio recovery cannot start: " + created.error().localizedDescription());
            return 1;
        }
        listener = created.value();
    }

    auto service = AudioRecoveryService::create(
        ThreadQueue::create(AudioRecoveryService::queueLabel), SystemClock::shared(),
        std::make_shared<PosixCommandLauncher>(),
        {options->stateDirectory, options->command, 5});
    AudioRecoveryServer::Configuration serving;
    serving.application = options->application;
    serving.log = log;
    AudioRecoveryServer server(*listener, service, std::move(serving));

    std::thread([&server, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    }).detach();

    auto served = server.run();
    // A requested stop counts as success and exits with 0; only a failure of the serving loop
    // gives 1.
    if (!served) {
        log("Audio recovery stopped: " + served.error().localizedDescription());
        return 1;
    }
    return 0;
}

}  // namespace lumeno
