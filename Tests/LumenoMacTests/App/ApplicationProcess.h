#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumeno::testing {

// The application executable run headless as a child process, its output kept in a file. The child
// gets the environment of the test with its own home folder, sound server and service, and no display.
class ApplicationProcess {
public:
    struct Environment {
        std::filesystem::path home;
        std::string pulseServer;
        std::string baseURL;
        std::string caFile;
        // "NAME=value" entries that replace the test's own (a locale, for example).
        std::vector<std::string> variables;
        // Given after "--headless".
        std::vector<std::string> arguments;
    };

    // False from started() when the executable was not built or could not be started.
    ApplicationProcess(const Environment& environment, const std::filesystem::path& logFolder);
    // Kills a child that is still running.
    ~ApplicationProcess();
    ApplicationProcess(const ApplicationProcess&) = delete;
    ApplicationProcess& operator=(const ApplicationProcess&) = delete;

    static bool available();
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int number) const;

    // Every status line printed so far, without its time stamp, in order.
    std::vector<std::string> statuses() const;
    // Waits until the status line `text` is printed after the first `after` status lines; answers the
    // number of status lines up to and including it, or nothing at the deadline or when the child ends.
    std::optional<std::size_t> waitForStatus(const std::string& text, double seconds, std::size_t after = 0);
    // The exit status (128 + signal for a signal) once the child ends, or nothing at the deadline.
    std::optional<int> waitForExit(double seconds);

    // Everything the child printed, for failure messages.
    std::string output() const;
    std::string standardOutput() const;
    std::string errorOutput() const;

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path outputPath_;
    std::filesystem::path errorPath_;
};

}  // namespace lumeno::testing
