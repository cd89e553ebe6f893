/*
 * Starts the built application without a window, in a controlled environment, and follows it
 * through its log files and its exit. The constructor spawns it with both outputs sent to files,
 * which the waiting methods poll every 50 milliseconds. `reap` is the one place that collects the
 * exit and fills `status_`; once that is set, no more signals go to the pid. Built without
 * LUMENO_APPLICATION_BIN, the constructor starts nothing and `available` returns false.
 */
#include "App/ApplicationProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumeno::testing {

namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Tells which inherited variables to leave out, so that none appears twice. The display and XDG
// names are not set again by the constructor, so the application has them only if the test passes
// them in.
bool overridden(const char* entry, const std::vector<std::string>& extra) {
    for (const char* name : {"HOME=", "PULSE_SERVER=", "LUMENO_BASE_URL=", "LUMENO_CA_FILE=", "DISPLAY=",
                             "WAYLAND_DISPLAY=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="}) {
        if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
    }
    for (const auto& variable : extra) {
        // The name keeps its equals sign, so `LANG=C` drops an inherited `LANG=...` but not
        // `LANGUAGE=...`.
        const auto name = variable.substr(0, variable.find('=') + 1);
        if (std::strncmp(entry, name.c_str(), name.size()) == 0) return true;
    }
    return false;
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

bool ApplicationProcess::available() {
#ifdef LUMENO_APPLICATION_BIN
    return ::access(LUMENO_APPLICATION_BIN, X_OK) == 0;
#else
    return false;
#endif
}

ApplicationProcess::ApplicationProcess(const Environment& environment, const std::filesystem::path& logFolder)
    : outputPath_(logFolder / "output.log"), errorPath_(logFolder / "error.log") {
#ifdef LUMENO_APPLICATION_BIN
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        if (!overridden(*entry, environment.variables)) variables.emplace_back(*entry);
    }
    variables.push_back("HOME=" + environment.home.string());
    variables.push_back("PULSE_SERVER=" + environment.pulseServer);
    variables.push_back("LUMENO_BASE_URL=" + environment.baseURL);
    variables.push_back("LUMENO_CA_FILE=" + environment.caFile);
    variables.insert(variables.end(), environment.variables.begin(), environment.variables.end());
    std::vector<char*> envp;
    // The pointers are taken only once the list is complete, since adding to it could move the
    // strings.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::string binary = LUMENO_APPLICATION_BIN;
    std::string headless = "--headless";
    std::vector<std::string> arguments = environment.arguments;
    std::vector<char*> argv{binary.data(), headless.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // After a failed spawn the pid is -1, which turns `signal`, `reap` and the destructor into
    // no-ops.
    if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
#else
    (void)environment;
#endif
}

ApplicationProcess::~ApplicationProcess() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    // The blocking wait collects the killed process, so no zombie is left behind.
    reap(true);
}

void ApplicationProcess::signal(int number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

bool ApplicationProcess::reap(bool block) {
    // An exit can be collected only once, so later calls answer from the stored status.
    if (status_) return true;
    if (pid_ <= 0) return false;
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (done != pid_) return false;
    // An end by SIGTERM, signal 15, is stored as 128 + 15 = 143.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

std::vector<std::string> ApplicationProcess::statuses() const {
    // "2026-12-15 03:41:07  Listening"
    static const std::regex statusLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (.*)$)");
    std::vector<std::string> found;
    // Reads the log from its start on each call, so a line caught half written is seen whole the
    // next time. Lines without a timestamp are skipped.
    std::istringstream lines(contents(outputPath_));
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, statusLine)) found.push_back(match[1]);
    }
    return found;
}

std::optional<std::size_t> ApplicationProcess::waitForStatus(const std::string& text, double seconds,
                                                            std::size_t after) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        const auto lines = statuses();
        for (std::size_t i = after; i < lines.size(); ++i) {
            // Returns the index after the match, ready to pass as `after`: a match at index 2
            // gives 3, and the next wait cannot find the same line again.
            if (lines[i] == text) return i + 1;
        }
        // Checked after the search, so the log is looked at once even with a limit of zero. An
        // application that has exited ends the wait early.
        if (reap(false) || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pause();
    }
}

// Nothing is returned when the time runs out, and the application is left running. The same
// happens, after the full wait, if it never started.
std::optional<int> ApplicationProcess::waitForExit(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pause();
    }
    return status_;
}

std::string ApplicationProcess::output() const {
    return "--- output\n" + contents(outputPath_) + "--- error output\n" + contents(errorPath_);
}

std::string ApplicationProcess::standardOutput() const { return contents(outputPath_); }

std::string ApplicationProcess::errorOutput() const { return contents(errorPath_); }

}  // namespace lumeno::testing
