/*
 * Lists a folder's crash reports by name, turns the newest into upload records and deletes those
 * past the limits. Both `evidence` and `prune` rank reports through `reportNames` and apply the
 * same `maxReports` and `maxAge` cutoffs, so a change to one cutoff test must be made in both.
 * Rank comes from the name alone; the file's modification time decides only the age limit. Nothing
 * is remembered between calls.
 */
#include "CrashReports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>
#include <cmath>

#include "AtomicFile.h"
#include "HomeFolder.h"
#include "Iso8601.h"

namespace lumeno::CrashReports {

namespace {

bool endsWith(const std::string& name, std::string_view end) {
    // The strict size test rejects a name that is nothing but the ending, and keeps the
    // subtraction from wrapping below zero.
    return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

bool isReport(const std::string& name) { return name.rfind(namePrefix, 0) == 0 && endsWith(name, extension); }

// What the crash handler writes before it renames: "." + the report's prefix + "-<pid>.ips.tmp".
bool isUnfinishedReport(const std::string& name) {
    // The leading dot keeps these names out of `isReport`, so no file counts as both finished and
    // unfinished.
    return name.rfind(std::string(".") + namePrefix + "-", 0) == 0 && endsWith(name, std::string(extension) + ".tmp");
}

// Every report name, newest first; nothing when the folder cannot be listed.
std::vector<std::string> reportNames(const std::filesystem::path& folder,
                                     std::vector<std::string>* unfinished = nullptr) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (isReport(name)) {
            names.push_back(std::move(name));
        } else if (unfinished && isUnfinishedReport(name)) {
            unfinished->push_back(std::move(name));
        }
    }
    ::closedir(dir);
    // The date follows the prefix in each name, so descending text order is newest first.
    std::sort(names.begin(), names.end(), std::greater<>());
    return names;
}

std::vector<std::string> candidateNames(const std::filesystem::path& folder) {
    auto names = reportNames(folder);
    // The cut comes before the age and size tests, so a report skipped later still uses up one of
    // the slots.
    if (names.size() > maxReports) names.resize(maxReports);
    return names;
}

double modificationTime(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The whole report, or nothing when it turned out larger than a report may be. Never blocks on a
// FIFO or reads forever from a device that poses as a report.
Result<std::optional<std::string>> readReport(const std::filesystem::path& path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once; the type is then checked
    // on the descriptor, so the file checked is the file read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return AtomicFile::posixError(errno, "Cannot open", path);
    struct stat st {};
    int statusCode = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (statusCode != 0) {
        int code = statusCode;
        ::close(fd);
        return AtomicFile::posixError(code, "Cannot read", path);
    }
    std::string bytes;
    // The spare byte lets the loop meet end of file without growing: a 1000-byte report gets 1001
    // bytes, the first full read leaves one free, and the next read returns 0.
    bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, maxBytes)) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            // A full buffer of 5000001 bytes proves the report too large, while one of exactly
            // 5000000 leaves a byte free and is accepted. The empty optional is a success, so
            // `evidence` skips the report without a record.
            if (bytes.size() > static_cast<std::size_t>(maxBytes)) {
                ::close(fd);
                return std::optional<std::string>();
            }
            // Reached when the file grew after `fstat`.
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(maxBytes) + 1));
        }
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, because `close` may overwrite errno.
            int code = errno;
            ::close(fd);
            return AtomicFile::posixError(code, "Cannot read", path);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    return std::optional<std::string>(std::move(bytes));
}

// `name` must have passed `isReport`, which guarantees that it is longer than the extension cut
// off here.
Fields unreadableRecord(const std::string& name, double modified, const std::string& version, const Error& error) {
    return {{"event", "crash_report_unreadable"},
            {"session", name.substr(0, name.size() - std::string_view(extension).size())},
            {"version", version},
            {"timestamp", Iso8601::format(std::floor(modified))},
            {"domain", error.domain()},
            {"code", std::to_string(error.code())}};
}

}  // namespace

Result<std::filesystem::path> defaultDirectory() {
    auto home = HomeFolder::path();
    if (!home) return home.error();
    return *home / "Library/Logs/DiagnosticReports";
}

Result<std::vector<Fields>> evidence(const std::filesystem::path& folder, double now, const std::string& version) {
    std::vector<Fields> newestFirst;
    for (const auto& name : candidateNames(folder)) {
        auto path = folder / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return AtomicFile::posixError(errno, "Cannot read attributes of", path);
        double modified = modificationTime(st);
        // A report exactly `maxAge` old is skipped: with `now` at 3000000 the cutoff is 408000, so
        // 408000 is out and 408001 is in.
        if (st.st_size > maxBytes || !(modified > now - maxAge)) continue;
        auto bytes = readReport(path);
        if (!bytes) {
            newestFirst.push_back(unreadableRecord(name, modified, version, bytes.error()));
            continue;
        }
        if (!bytes->has_value()) continue;
        auto record = DiagnosticEvidence::crash(**bytes);
        if (!record) {
            newestFirst.push_back(unreadableRecord(name, modified, version, record.error()));
        } else if (record->has_value()) {
            newestFirst.push_back(std::move(**record));
        }
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

Status prune(const std::filesystem::path& folder, double now) {
    std::vector<std::string> unfinished;
    const auto names = reportNames(folder, &unfinished);
    Status result = Ok{};
    auto remove = [&](const std::filesystem::path& path) {
        // Testing `result` keeps the first error while later deletions still go ahead.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && result) {
            result = AtomicFile::posixError(errno, "Cannot delete", path);
        }
    };
    // Gone after `age` seconds; a file that vanished meanwhile needs nothing more.
    auto removeOlderThan = [&](const std::filesystem::path& path, double age) {
        struct stat st {};
        // `lstat` judges a symbolic link by its own time, matching `unlink`, which removes the
        // link and not its target.
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT && result) result = AtomicFile::posixError(errno, "Cannot read attributes of", path);
            return;
        }
        if (!(modificationTime(st) > now - age)) remove(path);
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Surplus reports go whatever their age; index 20 is the 21st newest.
        if (i >= maxReports) {
            remove(folder / names[i]);
        } else {
            removeOlderThan(folder / names[i], maxAge);
        }
    }
    // The minute's grace spares a report that a crashing process is still writing.
    for (const auto& name : unfinished) removeOlderThan(folder / name, 60);
    return result;
}

}  // namespace lumeno::CrashReports
