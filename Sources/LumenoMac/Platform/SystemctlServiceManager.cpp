/*
 * Reports whether the socket unit is enabled and switches it on or off. `status` asks systemd over
 * D-Bus first and falls back on `systemctl is-enabled` when the bus gives no usable answer; both
 * replies go through `registration`. Registering and unregistering share `change`, which runs
 * systemctl directly as root and otherwise goes through pkexec and a helper. `runCommand` starts
 * the programs without a shell and collects both output streams. Commands and the bus query are
 * reached through the functions in Environment, so the second constructor can replace them.
 */
#include "Platform/SystemctlServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include "AudioRecoveryProtocol.h"

extern char** environ;

namespace lumeno {

namespace {

Error registrationError(const std::string& message) {
    return Error::make(AudioRecoveryProtocol::errorDomain, AudioRecoveryProtocol::registrationCode, message);
}

// Skips leading blank lines and trims both ends: "\n enabled \nmore" gives "enabled". Text that is
// all white space gives "".
std::string firstLine(const std::string& text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    auto end = text.find_first_of("\r\n", start);
    auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

// Steps back over trailing blank lines first. For "one\ntwo\n", `end` is 6 and `start` is 3, so
// three characters from index 4 are taken: "two". Indentation at the start of the line stays.
std::string lastLine(const std::string& text) {
    auto end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return "";
    auto start = text.find_last_of("\r\n", end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// Puts single spaces between the arguments and quotes nothing. It serves message text only;
// commands are run from the vector itself.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
    return text;
}

}  // namespace

SystemctlServiceManager::SystemctlServiceManager(std::string socketUnit, std::string serviceUnit)
    : SystemctlServiceManager(std::move(socketUnit), std::move(serviceUnit), [] {
          Environment environment;
          // The effective user decides whether systemctl is run directly or through pkexec.
          environment.administrator = ::geteuid() == 0;
          environment.pkexecAvailable = ::access(environment.pkexec.c_str(), X_OK) == 0;
          environment.run = [](const std::vector<std::string>& arguments) { return runCommand(arguments); };
          environment.query = [](const std::vector<std::string>& arguments) {
              return runCommand(arguments, queryLimit);
          };
          // Starting systemctl for the menu's heartbeat costs a process and a dozen milliseconds of CPU
          // every time; systemd answers the same question on the bus it already serves.
          environment.unitFileState = [](const std::string& unit) -> std::optional<std::string> {
              // Without an application object the bus is not touched, and nullopt sends `status`
              // on to systemctl.
              if (!QCoreApplication::instance()) return std::nullopt;
              return askSystemd(QDBusConnection::systemBus(), unit, queryLimit);
          };
          return environment;
      }()) {}

SystemctlServiceManager::SystemctlServiceManager(std::string socketUnit, std::string serviceUnit,
                                                 Environment environment)
    : socketUnit_(std::move(socketUnit)), serviceUnit_(std::move(serviceUnit)),
      environment_(std::move(environment)) {}

ServiceManager::Registration SystemctlServiceManager::status() {
    if (environment_.unitFileState) {
        // The bus reply names the state itself, so there is no error text to pass on.
        if (auto state = environment_.unitFileState(socketUnit_)) return registration(*state, "");
    }
    const auto& ask = environment_.query ? environment_.query : environment_.run;
    // The exit status is left aside on purpose: is-enabled exits with a failure for a disabled
    // unit, yet prints the word that matters.
    auto output = ask({environment_.systemctl.string(), "is-enabled", socketUnit_});
    // The command could not be run or ran out of time, which says nothing about the unit; it
    // counts as not registered.
    if (!output) return Registration::notRegistered;
    return registration(firstLine(output->standardOutput), output->standardError);
}

// Blocks the calling thread for up to `limit` seconds. nullopt means "no verdict", as opposed to
// the string "not-found", which is an answer and stops the fallback.
std::optional<std::string> SystemctlServiceManager::askSystemd(const QDBusConnection& bus, const std::string& unit,
                                                               double limit) {
    if (!bus.isConnected()) return std::nullopt;
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.systemd1"),
                                               QStringLiteral("/org/freedesktop/systemd1"),
                                               QStringLiteral("org.freedesktop.systemd1.Manager"),
                                               QStringLiteral("GetUnitFileState"));
    call << QString::fromStdString(unit);
    // Where no systemd runs, the bus must not try to start one every heartbeat.
    call.setAutoStartService(false);
    // D-Bus takes milliseconds: a limit of 1.5 s becomes 1500.
    const auto reply = bus.call(call, QDBus::Block, static_cast<int>(limit * 1000));
    if (reply.type() == QDBusMessage::ReplyMessage) {
        const auto arguments = reply.arguments();
        // A reply of another shape is treated as no verdict rather than converted to a misleading
        // state.
        if (arguments.size() == 1 && arguments.front().userType() == QMetaType::QString) {
            return arguments.front().toString().toStdString();
        }
        return std::nullopt;
    }
    // systemd's word for a unit file it does not have; anything else (no systemd on the bus, a denial,
    // no answer in time) leaves the question to systemctl.
    if (reply.type() == QDBusMessage::ErrorMessage &&
        reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.FileNotFound")) {
        return std::string("not-found");
    }
    return std::nullopt;
}

ServiceManager::Registration SystemctlServiceManager::registration(const std::string& state,
                                                                   const std::string& standardError) {
    // Takes systemd's own words from either path. "disabled" means that the unit file is there but
    // not switched on, hence approval; "masked" falls through to notRegistered, as does an empty
    // state without the message tested below.
    if (state == "enabled" || state == "enabled-runtime") return Registration::enabled;
    if (state == "disabled") return Registration::requiresApproval;
    if (state == "not-found") return Registration::notFound;
    // Older systemctl says so on standard error only.
    if (state.empty() && standardError.find("No such file or directory") != std::string::npos) {
        return Registration::notFound;
    }
    // Masked, static, linked and the like: not something an administrator enabled for us.
    return Registration::notRegistered;
}

Status SystemctlServiceManager::registerService() {
    return change({environment_.systemctl.string(), "enable", "--now", socketUnit_}, "register", "switch on");
}

Status SystemctlServiceManager::unregisterService() {
    // Names the service as well, because stopping a socket unit does not stop a service it has
    // already started.
    return change({environment_.systemctl.string(), "disable", "--now", socketUnit_, serviceUnit_}, "unregister",
                  "switch off");
}

// `arguments` must hold systemctl, the verb, one option and then the units, since the advice text
// below picks them by position. `what` completes the sentence shown to the user.
Status SystemctlServiceManager::change(std::vector<std::string> arguments, const std::string& helperMode,
                                       const std::string& what) {
    // pkexec's two special exit codes mean a refusal only when pkexec was run; from systemctl
    // itself the same numbers would be ordinary failures.
    bool elevated = false;
    if (!environment_.administrator) {
        if (!environment_.pkexecAvailable) {
            return registrationError("Audio recovery needs an administrator to " + what +
                                     ", and pkexec is not installed. An administrator can run: " +
                                     joined({"systemctl", arguments[1], arguments[2]}) + " " +
                                     joined({arguments.begin() + 3, arguments.end()}));
        }
        // The helper runs the same systemctl command as root.
        arguments = {environment_.pkexec.string(), environment_.helper.string(), helperMode};
        elevated = true;
    }
    auto output = environment_.run(arguments);
    if (!output) return registrationError("Cannot run systemctl: " + output.error().localizedDescription());
    if (output->exitStatus == 0) return Ok{};
    if (elevated && (output->exitStatus == pkexecNotAuthorized || output->exitStatus == pkexecDismissed)) {
        // The wording hangs on the exact text "switch on" from `registerService`; any other text
        // gives "switched off".
        return registrationError("No administrator approved the change, so audio recovery was not " +
                                 std::string(what == "switch on" ? "switched on." : "switched off."));
    }
    auto detail = lastLine(output->standardError);
    return registrationError("systemctl failed (exit " + std::to_string(output->exitStatus) + ")" +
                             (detail.empty() ? "." : ": " + detail));
}

// Blocks until the command has closed both streams and ended. A limit above 0 bounds the time
// spent collecting output; 0 or less means no bound. The first argument must be a path, as
// posix_spawn does not search PATH. A non-zero exit is still a result, not an Error.
Result<SystemctlServiceManager::CommandOutput> SystemctlServiceManager::runCommand(
    const std::vector<std::string>& arguments, double limit) {
    if (arguments.empty()) return Error::make(Error::posixDomain, EINVAL, "No command to run.");
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends out of the child, except for the copies made as its
    // descriptors 1 and 2. A write end inherited by some other child would hold back end-of-file
    // here.
    if (::pipe2(out, O_CLOEXEC) != 0) return Error::make(Error::posixDomain, errno, std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int saved = errno;
        ::close(out[0]);
        ::close(out[1]);
        return Error::make(Error::posixDomain, saved, std::strerror(saved));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input, the command reads end-of-file instead of waiting for someone to
    // type.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    // posix_spawn wants non-const pointers but does not change the strings, and `arguments`
    // outlives the call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int code = ::posix_spawn(&pid, arguments.front().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns its error number directly, not in errno. The parent's write ends are
    // closed by now; left open, they would keep the loop below from ever seeing end-of-file.
    if (code != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return Error::make(Error::posixDomain, code, "Cannot run " + arguments.front() + ": " + std::strerror(code));
    }
    CommandOutput output;
    // Both pipes are watched together: reading one to its end first could leave the child stuck on
    // the other once that is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&output.standardOutput, &output.standardError};
    // Streams that have not reached their end; the loop runs until both have.
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    bool overdue = false;
    while (open > 0) {
        int wait = -1;
        if (limit > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                overdue = true;
                ::kill(pid, SIGKILL);
                break;
            }
            // The extra millisecond makes up for truncation: 1.9 ms left becomes 1, then a wait of
            // 2, not a wake-up just short of the deadline. The cap keeps the value within int.
            wait = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
        }
        if (::poll(fds, 2, wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and closes the
            // stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream can keep its slot.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    // Closes what an early break left open.
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    // Also reaps the child, killed or not, so that no zombie remains.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output collected before the kill is dropped; the caller gets only the time-out.
    if (overdue) {
        return Error::make(Error::posixDomain, ETIMEDOUT,
                           arguments.front() + " did not finish within " + std::to_string(static_cast<int>(limit)) + " s");
    }
    // Death by signal is folded into the exit status as shells do: signal 9 gives 137.
    output.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

}  // namespace lumeno
