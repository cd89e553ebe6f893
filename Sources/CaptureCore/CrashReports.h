#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "DiagnosticEvidence.h"
#include "Result.h"

// Which of the application's crash reports become upload evidence, and what stands in for a report
// that cannot be read. Runs on the diagnostics worker queue; touches nothing but the folder given.
namespace lumeno::CrashReports {

inline constexpr const char* namePrefix = "LumenoMac";
inline constexpr const char* extension = ".ips";
inline constexpr std::size_t maxReports = 20;
inline constexpr std::int64_t maxBytes = 5000000;
// Reports this old or older (seconds) are no longer considered.
inline constexpr double maxAge = 2592000;

// The home folder's "Library/Logs/DiagnosticReports".
Result<std::filesystem::path> defaultDirectory();

// Evidence from the newest reports in `folder`, oldest report first. A folder that cannot be listed
// gives none; a report that cannot be read or parsed gives a "crash_report_unreadable" record; only a
// report whose attributes cannot be read fails the whole call. `version` goes into unreadable-report
// records; `now` is wall-clock seconds since 1970.
Result<std::vector<Fields>> evidence(const std::filesystem::path& folder, double now, const std::string& version);

// Keeps the folder bounded: deletes the application's reports that `evidence` would never read again
// (beyond the newest `maxReports` names, or `maxAge` old or older) and what a handler left half
// written more than a minute ago. Other files are never touched. Fails with the first error met.
Status prune(const std::filesystem::path& folder, double now);

}  // namespace lumeno::CrashReports
