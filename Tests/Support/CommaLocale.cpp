/*
 * Builds a small locale with a decimal comma and switches the process to it for the life of a
 * guard object. CommaLocale::folder compiles it on first use and keeps the outcome;
 * ScopedCommaNumbers points LOCPATH there, changes LC_NUMERIC and restores both when it goes.
 * These settings belong to the whole process, so other threads see them too.
 */
#include "CommaLocale.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "TemporaryDirectory.h"

extern char** environ;

namespace lumeno::testing {

namespace {

// Only the numbers differ from the "C" locale; localedef fills in the rest (-c: despite the warnings).
constexpr const char* source =
    "LC_NUMERIC\n"
    "decimal_point \",\"\n"
    "thousands_sep \".\"\n"
    "grouping 3;3\n"
    "END LC_NUMERIC\n";

std::optional<std::filesystem::path> compile(const std::filesystem::path& root) {
    const auto definition = root / "comma-numbers";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // localedef reads it.
    std::ofstream(definition) << source;
    const auto folder = root / "locales";
    std::filesystem::create_directories(folder);
    std::vector<std::string> arguments = {"localedef", "-c", "-i", definition.string(),
                                          (folder / CommaLocale::name).string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "localedef", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return std::nullopt;
    // The file decides, not the exit status, since localedef can return non-zero for mere warnings
    // and still write its output.
    if (!std::filesystem::exists(folder / CommaLocale::name / "LC_NUMERIC")) return std::nullopt;
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> CommaLocale::folder() {
    // Declared before made, so the folder is there for compile and stays until the process exits.
    // A failed compile is remembered too and not tried again.
    static TemporaryDirectory root;
    static const auto made = compile(root.path());
    return made;
}

ScopedCommaNumbers::ScopedCommaNumbers() {
    const auto folder = CommaLocale::folder();
    if (!folder) return;
    // Copied at once, because a later setlocale call may overwrite the string returned here.
    previous_ = std::setlocale(LC_NUMERIC, nullptr);
    if (const char* path = std::getenv("LOCPATH")) previousPath_ = path;
    ::setenv("LOCPATH", folder->c_str(), 1);
    if (!std::setlocale(LC_NUMERIC, CommaLocale::name)) return;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    active_ = std::string(text) == "0,5";
}

ScopedCommaNumbers::~ScopedCommaNumbers() {
    if (!previous_.empty()) std::setlocale(LC_NUMERIC, previous_.c_str());
    if (previousPath_) {
        ::setenv("LOCPATH", previousPath_->c_str(), 1);
    } else {
        ::unsetenv("LOCPATH");
    }
}

}  // namespace lumeno::testing
