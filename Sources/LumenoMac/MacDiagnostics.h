#pragma once

#include <filesystem>
#include <memory>

#include "Clock.h"
#include "DiagnosticJournal.h"
#include "DiagnosticsRecorder.h"
#include "SerialQueue.h"

namespace lumeno {

// The application's diagnostics service: the one way every subsystem records an event. It owns the
// journal; when the journal could not be made, recording quietly does nothing for the whole run.
class MacDiagnostics final : public DiagnosticsRecorder {
public:
    static constexpr std::int64_t maxBytes = 524288;
    static constexpr std::int64_t copies = 4;

    // The process-wide instance, made on first use in the home folder's "Library/Logs/Lumeno".
    static MacDiagnostics& shared();

    // A service over `directory` (or the error that said why there is none). `clock` must outlive it.
    MacDiagnostics(Result<std::filesystem::path> directory, std::string version, const Clock& clock);

    const std::filesystem::path& directory() const { return directory_; }
    DiagnosticJournal* journal() const { return journal_.get(); }
    // "lumeno.diagnostics-upload": upload collection and the ledger run here.
    const SerialQueueRef& worker() const { return worker_; }

    void record(const std::string& name, const Fields& fields = {}) override;
    // At orderly termination, so the next run does not report an unclean exit.
    void finish();

private:
    std::filesystem::path directory_;
    std::unique_ptr<DiagnosticJournal> journal_;
    SerialQueueRef worker_;
};

}  // namespace lumeno
