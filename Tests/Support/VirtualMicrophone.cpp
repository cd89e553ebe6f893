/*
 * Drives a private sound server through a script and writes samples to it. The constructor starts
 * the server and reads its address and folder from the script's output; later commands pass that
 * folder back to name the instance. Each command is a child process that run waits for, whereas
 * feed writes straight into a FIFO in the folder.
 */
#include "VirtualMicrophone.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace lumeno::testing {

std::filesystem::path VirtualMicrophone::script() {
    return LUMENO_VIRTUAL_MICROPHONE_SCRIPT;
}

std::string soundServerName(SoundServer server) {
    return server == SoundServer::pipeWire ? "PipeWire" : "PulseAudio";
}

VirtualMicrophone::VirtualMicrophone(SoundServer kind) : kind_(kind) {
    std::istringstream lines(run({"start", "--owner", std::to_string(getpid()), "--server",
                                  kind == SoundServer::pipeWire ? "pipewire" : "pulseaudio"}));
    // Each value is the rest of its line, taken as it stands. 20 and 30 are the prefix lengths, so
    // "export PULSE_SERVER=unix:/x/native" gives "unix:/x/native".
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("export PULSE_SERVER=", 0) == 0) server_ = line.substr(20);
        if (line.rfind("export VIRTUAL_MICROPHONE_DIR=", 0) == 0) directory_ = line.substr(30);
    }
    if (server_.empty() || directory_.empty()) throw std::runtime_error("virtual-microphone printed no environment");
}

VirtualMicrophone::~VirtualMicrophone() {
    // An exception leaving a destructor would end the process. After kill this is a second stop
    // for the same folder, and a failure of that is dropped here too.
    try {
        run({"stop", directory_.string()});
    } catch (...) {
        // The watchdog stops what is left once the test process ends.
    }
}

void VirtualMicrophone::add(const std::string& name, const std::string& format, int rate, int channels) {
    run({"add", directory_.string(), name, format, std::to_string(rate), std::to_string(channels)});
}

void VirtualMicrophone::addClocked(const std::string& name, const std::string& format, int rate, int channels) {
    run({"add-clocked", directory_.string(), name, format, std::to_string(rate), std::to_string(channels)});
}

void VirtualMicrophone::setDefault(const std::string& name) { run({"set-default", directory_.string(), name}); }

void VirtualMicrophone::remove(const std::string& name) { run({"remove", directory_.string(), name}); }

void VirtualMicrophone::removeAll() { run({"remove-all", directory_.string()}); }

void VirtualMicrophone::stopPolicy() { run({"stop-policy", directory_.string()}); }

void VirtualMicrophone::startPolicy() { run({"start-policy", directory_.string()}); }

void VirtualMicrophone::suspend(const std::string& name) { run({"suspend", directory_.string(), name}); }

std::string VirtualMicrophone::defaultSource() const {
    auto name = run({"default", directory_.string()});
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::uint32_t VirtualMicrophone::sourceIndex(const std::string& name) const {
    std::istringstream lines(run({"index", directory_.string(), name}));
    std::uint32_t index = 0;
    // 0 is a valid index, so a missing source is reported by an exception rather than by a value.
    if (!(lines >> index)) throw std::runtime_error("no source " + name);
    return index;
}

void VirtualMicrophone::kill() {
    run({"stop", directory_.string()});
}

bool VirtualMicrophone::feed(const std::string& name, std::string_view bytes, double timeoutSeconds) {
    // Non-blocking, so a FIFO that nobody drains makes the test fail instead of hang.
    int fd = open((directory_ / (name + ".fifo")).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Opening a FIFO for non-blocking writing fails at once when it has no reader, so false then
    // comes back without waiting for the timeout.
    if (fd < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        // Each wait lasts for what is left of the one deadline, so repeated waits on a full FIFO
        // do not add up beyond the timeout. Less than a millisecond left counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
    close(fd);
    return written == bytes.size();
}

std::string VirtualMicrophone::run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{script().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // The pointers refer into argv's strings, so argv must not change from here until the spawn.
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);

    int out[2];
    // Both ends close on exec; the child keeps only the copy that dup2 puts on its stdout.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or read would never report the end of the
    // output.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("could not run " + argv[0]);
    }
    std::string output;
    char chunk[4096];
    // Reads to the end before waiting, because a child that fills the pipe would block while the
    // parent waits for its exit. The end comes only when every process holding the script's stdout
    // has closed it.
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("virtual-microphone " + arguments.front() + " failed (see its error output)");
    }
    return output;
}

}  // namespace lumeno::testing
