/*
 * Runs a program in a forked child whose output and errors go to two files of its own, and reads
 * them back as text. The constructor starts the child; `wait` and `running` both collect its exit
 * and store the status, after which `reaped_` keeps them from waiting for that pid again.
 * Destroying the object kills and collects a child that has not been collected yet.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumeno::testing {

namespace {
// Together with the process id it gives each child its own pair of log files, even when several
// share a folder.
std::atomic<int> serial{0};
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents, unsigned mode) {
    {
        // The inner scope closes the stream, so the contents are written out before the mode is
        // set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& logFolder,
                           std::optional<uid_t> runAs) {
    auto n = std::to_string(::getpid()) + "-" + std::to_string(serial++);
    outputPath_ = logFolder / ("output-" + n);
    errorPath_ = logFolder / ("errors-" + n);
    // Everything the child needs is prepared before fork: after it, only exec-safe calls.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::string out = outputPath_.string();
    std::string err = errorPath_.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Opened before the switch of user, so the log folder need not be writable for `runAs`.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // A blocked-signal mask survives fork and exec, so without this the program would inherit
        // the test's.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (runAs) {
            gid_t group = static_cast<gid_t>(*runAs);
            // The groups go first, because after `setuid` the process may no longer change them.
            // Status 126 means that the switch failed, 127 that the exec did.
            if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*runAs) != 0) ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void ChildProcess::signal(int number) const { ::kill(pid_, number); }

bool ChildProcess::running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::string ChildProcess::outputSoFar() const { return readFile(outputPath_); }

ChildProcess::Outcome ChildProcess::wait() {
    if (!reaped_) {
        int status = 0;
        // A signal handler can interrupt the wait, which is then simply repeated.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return Outcome{status_, readFile(outputPath_), readFile(errorPath_)};
}

ChildProcess::Outcome ChildProcess::run(const std::vector<std::string>& arguments,
                                        const std::filesystem::path& logFolder, std::optional<uid_t> runAs) {
    ChildProcess child(arguments, logFolder, runAs);
    return child.wait();
}

}  // namespace lumeno::testing
