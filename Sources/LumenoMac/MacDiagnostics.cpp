/*
 * Wraps a journal that may be missing: the constructor tries to make and begin it, and later calls
 * return early without one. Journal failures go to the application log and never reach the caller.
 */
#include "MacDiagnostics.h"

#include "BuildSettings.h"
#include "Log.h"
#include "ThreadQueue.h"

namespace lumeno {

namespace {
constexpr const char* category = "diagnostics";
}

// A function-local static is initialized once, also when several threads make the first call
// together.
MacDiagnostics& MacDiagnostics::shared() {
    static MacDiagnostics instance(DiagnosticJournal::defaultDirectory(), build::clientVersion,
                                   SystemClock::shared());
    return instance;
}

MacDiagnostics::MacDiagnostics(Result<std::filesystem::path> directory, std::string version, const Clock& clock)
    : worker_(ThreadQueue::create("lumeno.diagnostics-upload")) {
    if (!directory) {
        Log::error(category, "Cannot initialize diagnostic log: " + directory.error().localizedDescription());
        return;
    }
    // Set before the journal is made, so directory() names the folder even when journal() is null;
    // it stays empty only when no directory was given.
    directory_ = *directory;
    auto made = DiagnosticJournal::create(directory_, std::move(version), maxBytes, copies, clock);
    if (!made) {
        Log::error(category, "Cannot initialize diagnostic log: " + made.error().localizedDescription());
        return;
    }
    journal_ = std::move(*made);
    // A journal whose session could not begin is still kept: records are still worth trying.
    if (auto begun = journal_->begin(); !begun) {
        Log::error(category, "Cannot initialize diagnostic log: " + begun.error().localizedDescription());
    }
}

void MacDiagnostics::record(const std::string& name, const Fields& fields) {
    if (!journal_) return;
    if (auto written = journal_->record(name, fields); !written) {
        Log::error(category, "Cannot write diagnostic log: " + written.error().localizedDescription());
    }
}

// Ends the session that begin() opened; a failure is only logged, so termination can go on.
void MacDiagnostics::finish() {
    if (!journal_) return;
    if (auto ended = journal_->end(); !ended) {
        Log::error(category, "Cannot finish diagnostic log: " + ended.error().localizedDescription());
    }
}

}  // namespace lumeno
