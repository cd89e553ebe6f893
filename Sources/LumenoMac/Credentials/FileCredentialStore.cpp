#include "Credentials/FileCredentialStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "AtomicFile.h"
#include "BuildSettings.h"

namespace lumeno {

namespace {

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path FileCredentialStore::standardDirectory() {
    return homeFolder() / ".config" / build::applicationIdentifier / "credentials";
}

std::string FileCredentialStore::description() const { return "file " + directory_.string(); }

Result<std::filesystem::path> FileCredentialStore::file(const std::string& service) const {
    // The service names a file in the folder and nothing else.
    if (service.empty() || service == "." || service == ".." || service.find('/') != std::string::npos ||
        service.find('\0') != std::string::npos) {
        return AtomicFile::posixError(EINVAL, "Invalid credential name", service);
    }
    return directory_ / service;
}

Result<std::optional<std::string>> FileCredentialStore::read(const std::string& service) {
    auto path = file(service);
    if (!path) return path.error();
    int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return AtomicFile::posixError(errno, "Cannot open", *path);
    }
    struct stat st{};
    int statError = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (statError != 0) {
        ::close(fd);
        return AtomicFile::posixError(statError, "Not a credential file:", *path);
    }
    std::string contents;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            return AtomicFile::posixError(saved, "Cannot read", *path);
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(contents));
}

Status FileCredentialStore::write(const std::string& service, const std::string& secret) {
    auto path = file(service);
    if (!path) return path.error();
    if (auto made = AtomicFile::ensureDirectory(directory_, 0700); !made) return made.error();
    return AtomicFile::write(*path, secret, 0600);
}

Status FileCredentialStore::remove(const std::string& service) {
    auto path = file(service);
    if (!path) return path.error();
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return AtomicFile::posixError(errno, "Cannot remove", *path);
    return Ok{};
}

}  // namespace lumeno
