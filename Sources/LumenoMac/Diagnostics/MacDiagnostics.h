#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Clock.h"
#include "DiagnosticJournal.h"
#include "DiagnosticUploadAttempt.h"
#include "DiagnosticsRecorder.h"
#include "SerialQueue.h"

namespace lumeno {

class API;

// The application's diagnostics service: the one way every subsystem records an event. It owns the
// journal; when the journal could not be made, recording quietly does nothing for the whole run.
class MacDiagnostics final : public DiagnosticsRecorder {
public:
    static constexpr std::int64_t maxBytes = 524288;
    static constexpr std::int64_t copies = 4;

    // The process-wide instance, made on first use in the home folder's "Library/Logs/Lumeno".
    static MacDiagnostics& shared();

    // A service over `directory` (or the error that said why there is none). `clock` must outlive it.
    // Crash reports are read from the home folder's "Library/Logs/DiagnosticReports".
    MacDiagnostics(Result<std::filesystem::path> directory, std::string version, const Clock& clock);
    // The same with the worker queue and the crash-report folder given.
    MacDiagnostics(Result<std::filesystem::path> directory, std::string version, const Clock& clock,
                   SerialQueueRef worker, std::filesystem::path crashReports);
    // Waits for a collection or ledger update that is running on the worker; what is still queued
    // there, or arrives later, finds the service gone and does nothing.
    ~MacDiagnostics() override;
    MacDiagnostics(const MacDiagnostics&) = delete;
    MacDiagnostics& operator=(const MacDiagnostics&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    DiagnosticJournal* journal() const { return journal_.get(); }
    // "lumeno.diagnostics-upload": upload collection and the ledger run here.
    const SerialQueueRef& worker() const { return worker_; }

    void record(const std::string& name, const Fields& fields = {}) override;
    // At orderly termination, so the next run does not report an unclean exit.
    void finish();

    // Receives the diagnostics line of the menu, always on the main queue.
    using StatusCallback = std::function<void(const std::string&)>;

    // What an upload needs of the service client: whether a device token is stored, and one POST of
    // `body` to the diagnostics endpoint whose completion may run on any thread.
    struct Uploader {
        std::function<bool()> hasToken;
        std::function<void(const nlohmann::json& body, std::function<void(Result<nlohmann::json>)> completion)> send;
    };

    // Starts one upload attempt unless one is running or there is no device token: collects on the
    // worker, sends one batch through `api`, and reports progress through `status`. Call on `main`,
    // once at launch and then from the 30-second diagnostics timer. `api` must outlive the attempt.
    void sync(API& api, const SerialQueueRef& main, StatusCallback status);
    void sync(Uploader uploader, const SerialQueueRef& main, StatusCallback status);

    // Read and changed on the main queue only.
    const DiagnosticUploadAttempt& uploadAttempt() const { return uploadAttempt_; }
    const std::filesystem::path& crashReports() const { return crashReports_; }

private:
    struct Pending;
    // Shared with every task this service queues. Worker tasks hold `worker` while they read the
    // service's members; main-queue tasks run on the thread that destroys the service.
    struct Lifetime {
        std::mutex worker;
        std::atomic<bool> alive{true};
    };

    void upload(const std::shared_ptr<Pending>& pending);
    void acknowledge(const std::shared_ptr<Pending>& pending, Result<nlohmann::json> answer);

    std::filesystem::path directory_;
    std::unique_ptr<DiagnosticJournal> journal_;
    SerialQueueRef worker_;
    std::filesystem::path crashReports_;
    std::string version_;
    const Clock& clock_;
    DiagnosticUploadAttempt uploadAttempt_;
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

}  // namespace lumeno
