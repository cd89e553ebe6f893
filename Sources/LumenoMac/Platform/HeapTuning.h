#pragma once

#include <optional>
#include <string>

namespace lumeno::HeapTuning {

// glibc reads these settings only when a program starts, from the environment.
inline constexpr const char* variable = "GLIBC_TUNABLES";
// Without per-thread caches of freed blocks: after each TLS handshake they hold blocks scattered over
// the pages it used, which the minute's trim cannot hand back, so an all-day process grows by a few KiB
// a minute.
inline constexpr const char* setting = "glibc.malloc.tcache_count=0";
// Set for the one start with the setting, so that it is taken out again for what the client starts.
inline constexpr const char* marker = "LUMENO_HEAP_TUNED";

// What `variable` must hold to start with the setting, given what it holds now (nullptr: unset); nothing
// when it already names a cache count, the user's own or ours.
std::optional<std::string> withSetting(const char* current);
// What `variable` held before `withSetting` added the setting to it: empty when it was unset.
std::string withoutSetting(const std::string& tuned);

// Starts this program once more with the setting unless it runs with it already, then puts the
// environment back as it was. Before any thread starts; when the start fails, runs on as it is.
void apply(char** argv);

}  // namespace lumeno::HeapTuning
