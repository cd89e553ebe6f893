#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumeno::testing {

// A locale that writes numbers with a decimal comma, as a German user's does, under the name "de_DE".
// It is compiled once per test process with localedef into a private folder, so no system locale
// has to be installed: a process finds it when LOCPATH names that folder. It has no character set of
// its own (that needs the system's locale sources), so it serves for LC_NUMERIC.
class CommaLocale {
public:
    static constexpr const char* name = "de_DE";

    // The folder for LOCPATH, or nothing when localedef could not make the locale.
    static std::optional<std::filesystem::path> folder();
};

// Switches this process's number formatting to the comma locale while it lives, as a Qt application
// does at start under that locale; restores the previous locale after.
class ScopedCommaNumbers {
public:
    ScopedCommaNumbers();
    ~ScopedCommaNumbers();
    ScopedCommaNumbers(const ScopedCommaNumbers&) = delete;
    ScopedCommaNumbers& operator=(const ScopedCommaNumbers&) = delete;

    // Whether printf now writes a decimal comma.
    bool active() const { return active_; }

private:
    std::string previous_;
    std::optional<std::string> previousPath_;
    bool active_ = false;
};

}  // namespace lumeno::testing
