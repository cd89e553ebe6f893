/*
 * Restarts the program in place with one more glibc setting in its environment. The first start
 * adds the setting and a marker, then calls execv; the second finds the marker and puts the
 * environment back. The marker is also what keeps the restart from repeating.
 */
#include "Platform/HeapTuning.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace lumeno::HeapTuning {

std::optional<std::string> withSetting(const char* current) {
    if (current == nullptr || *current == '\0') return std::string(setting);
    // The key runs up to and including the equals sign, so any value given for it counts as
    // already set.
    const std::string_view key(setting, std::strchr(setting, '=') + 1 - setting);
    if (std::string_view(current).find(key) != std::string_view::npos) return std::nullopt;
    // Settings are joined by colons: glibc.malloc.check=3 becomes
    // glibc.malloc.check=3:glibc.malloc.tcache_count=0, and withoutSetting cuts the same tail off
    // again.
    return std::string(current) + ":" + setting;
}

std::string withoutSetting(const std::string& tuned) {
    const std::string appended = std::string(":") + setting;
    if (tuned == setting) return {};
    if (tuned.size() > appended.size() && tuned.compare(tuned.size() - appended.size(), appended.size(), appended) == 0) {
        return tuned.substr(0, tuned.size() - appended.size());
    }
    return tuned;
}

namespace {

void restore(const char* original) {
    if (original == nullptr || *original == '\0') {
        unsetenv(variable);
    } else {
        setenv(variable, original, 1);
    }
    unsetenv(marker);
}

}  // namespace

void apply(char** argv) {
    const char* current = std::getenv(variable);
    if (std::getenv(marker) != nullptr) {
        // The second start: what it starts gets the environment the first one was given.
        const auto original = withoutSetting(current != nullptr ? current : "");
        restore(original.c_str());
        return;
    }
    const auto tuned = withSetting(current);
    // The name this program was started by, so that it keeps its process name and its path.
    const auto* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!tuned || path == nullptr || *path == '\0') return;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string original = current != nullptr ? current : "";
    setenv(variable, tuned->c_str(), 1);
    setenv(marker, "1", 1);
    execv(path, argv);
    // execv returns only on failure, so this undoes both changes and the program carries on
    // untuned.
    restore(original.c_str());
}

}  // namespace lumeno::HeapTuning
