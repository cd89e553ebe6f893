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

std::vector<std::string> candidateNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        std::string_view ext(extension);
        if (name.size() > ext.size() && name.rfind(namePrefix, 0) == 0 &&
            name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
            names.push_back(std::move(name));
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), std::greater<>());
    if (names.size() > maxReports) names.resize(maxReports);
    return names;
}

// The whole report, or nothing when it turned out larger than a report may be. Never blocks on a
// FIFO or reads forever from a device that poses as a report.
Result<std::optional<std::string>> readReport(const std::filesystem::path& path) {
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
    bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, maxBytes)) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > static_cast<std::size_t>(maxBytes)) {
                ::close(fd);
                return std::optional<std::string>();
            }
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(maxBytes) + 1));
        }
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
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
        double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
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

}  // namespace lumeno::CrashReports
