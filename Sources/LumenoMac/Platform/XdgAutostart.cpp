#include "Platform/XdgAutostart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "AtomicFile.h"
#include "HomeFolder.h"

namespace lumeno {

namespace {

constexpr const char* errorDomain = "XdgAutostartErrorDomain";

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The keys of the [Desktop Entry] group; a missing file reads as empty.
struct Entry {
    bool exists = false;
    std::string exec;
    bool switchedOff = false;
};

Entry readEntry(const std::filesystem::path& path) {
    Entry entry;
    std::ifstream in(path);
    if (!in) {
        return entry;
    }
    entry.exists = true;
    bool inMainGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos) {
            continue;
        }
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        if (key == "Exec") {
            entry.exec = value;
        } else if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            entry.switchedOff = true;
        }
    }
    return entry;
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path configDirectory, std::string applicationIdentifier,
                           std::filesystem::path executable)
    : entryPath_(std::move(configDirectory) / "autostart" / (applicationIdentifier + ".desktop")),
      executable_(std::move(executable)) {}

std::filesystem::path XdgAutostart::userConfigDirectory() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        return config;
    }
    const auto home = HomeFolder::path();
    return (home ? *home : std::filesystem::path("/")) / ".config";
}

XdgAutostart XdgAutostart::forCurrentUser(const std::string& applicationIdentifier) {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return XdgAutostart(userConfigDirectory(), applicationIdentifier, error ? std::filesystem::path() : executable);
}

std::string XdgAutostart::execValue(const std::filesystem::path& executable) {
    // Quoted, with the quoting backslashes themselves escaped as the file format's strings require.
    std::string quoted = "\"";
    for (const char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += "\\\\";
        }
        if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    return quoted + "\"";
}

ServiceManager::Registration XdgAutostart::status() {
    const Entry entry = readEntry(entryPath_);
    if (!entry.exists) {
        return Registration::notRegistered;
    }
    if (entry.switchedOff) {
        return Registration::requiresApproval;
    }
    if (executable_.empty() || entry.exec != execValue(executable_)) {
        return Registration::notRegistered;
    }
    return Registration::enabled;
}

Status XdgAutostart::registerService() {
    switch (status()) {
    case Registration::enabled:
        return Ok{};
    case Registration::requiresApproval:
        return Error::make(errorDomain, 1, "Start at login is switched off in the desktop's start-up settings");
    case Registration::notRegistered:
    case Registration::notFound:
        break;
    }
    return write();
}

Status XdgAutostart::approve() { return write(); }

Status XdgAutostart::write() {
    if (executable_.empty()) {
        return Error::make(errorDomain, 2, "The application's own program file could not be found");
    }
    // Plain creation: the modes of the user's existing configuration folders are theirs.
    std::error_code error;
    std::filesystem::create_directories(autostartFolder(), error);
    if (error) {
        return AtomicFile::posixError(error.value(), "Cannot create", autostartFolder());
    }
    std::ostringstream contents;
    contents << "[Desktop Entry]\n"
             << "Type=Application\n"
             << "Name=Lumeno\n"
             << "Comment=Live microphone feed for Lumeno\n"
             << "Exec=" << execValue(executable_) << "\n"
             << "Terminal=false\n"
             << "NoDisplay=true\n"
             << "X-GNOME-Autostart-enabled=true\n";
    return AtomicFile::write(entryPath_, contents.str(), 0644);
}

Status XdgAutostart::unregisterService() {
    std::error_code error;
    std::filesystem::remove(entryPath_, error);
    if (error) {
        return AtomicFile::posixError(error.value(), "Cannot remove the autostart entry", entryPath_);
    }
    return Ok{};
}

}  // namespace lumeno
