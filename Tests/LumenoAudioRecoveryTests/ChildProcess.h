#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumeno::testing {

// A program run by a test, its output and error output kept in files.
class ChildProcess {
public:
    struct Outcome {
        int status = -1;  // exit status, or 128 + signal
        std::string output;
        std::string errorOutput;
    };

    // Starts `arguments` (absolute path first); `runAs` switches to that user and group first.
    ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& logFolder,
                 std::optional<uid_t> runAs = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    Outcome wait();
    bool running();
    // What it has written to its standard output so far.
    std::string outputSoFar() const;

    static Outcome run(const std::vector<std::string>& arguments, const std::filesystem::path& logFolder,
                       std::optional<uid_t> runAs = std::nullopt);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::filesystem::path outputPath_;
    std::filesystem::path errorPath_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents, unsigned mode = 0644);

}  // namespace lumeno::testing
