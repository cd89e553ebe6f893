#include "Diagnostics/MacDiagnostics.h"

#include "BuildSettings.h"
#include "CrashReports.h"
#include "DiagnosticUpload.h"
#include "Log.h"
#include "ThreadQueue.h"

namespace lumeno {

namespace {

constexpr const char* category = "diagnostics";

const char* const syncingText = "Diagnostics: syncing\u2026";
const char* const syncedText = "Diagnostics: synced";
const char* const timedOutText = "Diagnostics: timed out; retries automatically";

std::string uploadFailedText(const Error& error) {
    return "Diagnostics: upload failed (" + error.domain() + " " + std::to_string(error.code()) +
           "); retries automatically";
}

std::string collectionFailedText(const Error& error) {
    return "Diagnostics: collection failed (" + std::to_string(error.code()) + "); retries automatically";
}

std::filesystem::path defaultCrashReports() {
    auto folder = CrashReports::defaultDirectory();
    // Without a home folder there are no reports to find; listing the empty path finds none.
    return folder ? *folder : std::filesystem::path();
}

}  // namespace

// One attempt as it travels between the main queue and the worker.
struct MacDiagnostics::Pending {
    Uuid id;
    SerialQueueRef main;
    StatusCallback status;
    Uploader uploader;
    DiagnosticUpload::Batch batch;
};

MacDiagnostics& MacDiagnostics::shared() {
    static MacDiagnostics instance(DiagnosticJournal::defaultDirectory(), build::clientVersion,
                                   SystemClock::shared());
    return instance;
}

MacDiagnostics::MacDiagnostics(Result<std::filesystem::path> directory, std::string version, const Clock& clock)
    : MacDiagnostics(std::move(directory), std::move(version), clock, ThreadQueue::create("lumeno.diagnostics-upload"),
                     defaultCrashReports()) {}

MacDiagnostics::MacDiagnostics(Result<std::filesystem::path> directory, std::string version, const Clock& clock,
                               SerialQueueRef worker, std::filesystem::path crashReports)
    : worker_(std::move(worker)), crashReports_(std::move(crashReports)), version_(version), clock_(clock) {
    if (!directory) {
        Log::error(category, "Cannot initialize diagnostic log: " + directory.error().localizedDescription());
        return;
    }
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

MacDiagnostics::~MacDiagnostics() {
    {
        std::lock_guard running(lifetime_->worker);
        lifetime_->alive = false;
    }
    // Then the worker itself: when this service holds the last reference, its thread ends here,
    // before the members its tasks would read.
    worker_.reset();
}

void MacDiagnostics::record(const std::string& name, const Fields& fields) {
    if (!journal_) return;
    if (auto written = journal_->record(name, fields); !written) {
        Log::error(category, "Cannot write diagnostic log: " + written.error().localizedDescription());
    }
}

void MacDiagnostics::finish() {
    if (!journal_) return;
    if (auto ended = journal_->end(); !ended) {
        Log::error(category, "Cannot finish diagnostic log: " + ended.error().localizedDescription());
    }
}

void MacDiagnostics::sync(Uploader uploader, const SerialQueueRef& main, StatusCallback status) {
    if (!uploader.hasToken || !uploader.hasToken()) return;
    // The deadline is kept on the monotonic clock: a wall clock set back during an attempt must not
    // leave it running (and every later sync refused) until the clock catches up.
    auto id = uploadAttempt_.begin(clock_.uptime());
    if (!id) return;
    status(syncingText);

    auto pending = std::make_shared<Pending>();
    pending->id = *id;
    pending->main = main;
    pending->status = std::move(status);
    pending->uploader = std::move(uploader);

    main->asyncAfter(DiagnosticUploadAttempt::timeout, [this, pending, lifetime = lifetime_] {
        if (!lifetime->alive) return;
        if (uploadAttempt_.expire(pending->id, clock_.uptime())) pending->status(timedOutText);
    });
    worker_->async([this, pending, lifetime = lifetime_] {
        std::lock_guard running(lifetime->worker);
        if (!lifetime->alive) return;
        auto collected =
            DiagnosticUpload::collect(journal_.get(), directory_, crashReports_, clock_.now(), version_);
        if (!collected) {
            Error error = collected.error();
            Log::error(category, "Cannot collect diagnostics: " + error.localizedDescription());
            pending->main->async([this, pending, error, lifetime] {
                if (!lifetime->alive) return;
                if (uploadAttempt_.finish(pending->id, false)) pending->status(collectionFailedText(error));
            });
            return;
        }
        pending->batch = std::move(collected->batch);
        pending->main->async([this, pending, lifetime] {
            if (lifetime->alive) upload(pending);
        });
    });
}

void MacDiagnostics::upload(const std::shared_ptr<Pending>& pending) {
    // An attempt that timed out while collecting sends nothing.
    if (uploadAttempt_.id() != pending->id) return;
    if (pending->batch.records.empty()) {
        if (uploadAttempt_.finish(pending->id, true)) pending->status(syncedText);
        return;
    }
    // The answer may come on any thread, also after this service is gone: it keeps the worker alive.
    pending->uploader.send(pending->batch.body(), [this, pending, worker = worker_, lifetime = lifetime_](
                                                      Result<nlohmann::json> answer) {
        worker->async([this, pending, lifetime, answer = std::move(answer)]() mutable {
            std::lock_guard running(lifetime->worker);
            if (lifetime->alive) acknowledge(pending, std::move(answer));
        });
    });
}

void MacDiagnostics::acknowledge(const std::shared_ptr<Pending>& pending, Result<nlohmann::json> answer) {
    Status outcome = answer ? DiagnosticUpload::checkAcknowledgement(*answer, pending->batch) : Status(answer.error());
    if (outcome) {
        // The ledger as it is now: a timed-out attempt may have added to it since the collection.
        auto ledger = directory_ / DiagnosticUpload::ledgerFileName;
        outcome = DiagnosticUpload::appendToLedger(ledger, pending->batch.hashes());
    }
    if (!outcome) {
        Log::error(category, "Cannot upload diagnostics: " + outcome.error().localizedDescription());
    }
    pending->main->async([this, pending, outcome, lifetime = lifetime_] {
        if (!lifetime->alive) return;
        if (!uploadAttempt_.finish(pending->id, outcome.ok())) return;
        pending->status(outcome ? std::string(syncedText) : uploadFailedText(outcome.error()));
    });
}

}  // namespace lumeno
