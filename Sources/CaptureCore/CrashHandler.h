#pragma once

#include <filesystem>
#include <string>

#include "Result.h"

// Writes a crash report of the application when it dies of a fatal signal or an uncaught C++
// exception, in the JSON report format that DiagnosticEvidence::crash reads: a header line, then a
// body with "procName", "exception", "termination", the crashed thread's frames, the loaded images
// with their build IDs, and the exception's message and backtrace where there is one. Reports go to
// the folder as "LumenoMac-<UTC date and time>-<pid>.ips", so names sort by date.
//
// Everything the signal handler needs (folder, buffers, image list, alternate stack) is prepared by
// `install`; the handler itself only formats into a fixed buffer and makes async-signal-safe calls.
// Images loaded after `install` appear in frames as bare addresses.
namespace lumeno::CrashHandler {

// Installs the handlers once per process; a second call changes nothing. Creates `folder` (0700)
// and keeps it bounded: reports the uploader would never read again are deleted (see
// CrashReports::prune).
Status install(const std::filesystem::path& folder, const std::string& version);

// Gives the calling thread an alternate signal stack, so that a stack overflow on it still leaves a
// report; released when the thread ends. Every thread the application starts calls it first.
// A thread that already has one keeps it.
void prepareThread();

// The entry point's call: the home folder's "Library/Logs/DiagnosticReports" and the client version.
Status install();

}  // namespace lumeno::CrashHandler
