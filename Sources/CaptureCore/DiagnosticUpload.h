#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "DiagnosticEvidence.h"
#include "DiagnosticJournal.h"
#include "Result.h"

// The worker-queue half of the diagnostics upload: what to send next, whether the service took it,
// and the ledger of what it has taken. Every record goes once: a record is known by its event hash,
// and a hash enters the ledger only after the service acknowledged exactly the batch that held it.
namespace lumeno::DiagnosticUpload {

inline constexpr const char* ledgerFileName = "uploaded-events-v2.json";
inline constexpr std::size_t ledgerLimit = 10000;
inline constexpr std::size_t journalRecordLimit = 5000;
inline constexpr std::size_t batchRecordLimit = 100;
inline constexpr std::size_t batchByteLimit = 240000;
// The body's own bytes around the records, counted before the first record.
inline constexpr std::size_t envelopeBytes = 32;

inline constexpr const char* errorDomain = "LumenoDiagnostics";
inline constexpr std::int64_t acknowledgementMismatch = 1;
inline constexpr std::int64_t noJournal = 2;

inline constexpr const char* path = "/api/device/diagnostics";
inline constexpr double requestTimeout = 15;

// 64 lower-case hex digits of SHA-256 over the record's compact, sorted-key JSON (a journal line
// without its line feed). The same record gives the same hash in every run.
std::string eventHash(const Fields& record);

// The acknowledged hashes, oldest first; empty when the ledger is missing or unreadable.
std::vector<std::string> readLedger(const std::filesystem::path& ledger);

// Appends `acknowledged` to `previous`, keeps the newest `ledgerLimit` and replaces the ledger atomically.
Status writeLedger(const std::filesystem::path& ledger, const std::vector<std::string>& previous,
                   const std::vector<std::string>& acknowledged);
// The same with `previous` as the ledger holds it now (nothing when it is missing or unreadable).
Status appendToLedger(const std::filesystem::path& ledger, const std::vector<std::string>& acknowledged);

struct Batch {
    // Records to send, each with its "event_hash".
    std::vector<Fields> records;
    std::vector<std::string> hashes() const;
    // {"events": [...]}.
    nlohmann::json body() const;
};

// The records not yet in `uploaded`, in order, up to the batch limits.
Result<Batch> batch(const std::vector<Fields>& candidates, const std::unordered_set<std::string>& uploaded);

// The same cut made one candidate at a time, so that the candidates need not all be held at once:
// `add` is false once the batch takes no more.
class BatchBuilder {
public:
    explicit BatchBuilder(std::function<bool(const std::string& hash)> uploaded);
    bool add(const Fields& candidate);
    bool add(Fields&& candidate);
    Batch take();

private:
    bool put(Fields record, std::string hash);

    std::function<bool(const std::string& hash)> uploaded_;
    std::size_t total_;
    Batch batch_;
};

struct Collection {
    Batch batch;
};

// One attempt's collection: the ledger in `directory`, the crash evidence of `crashReports` (oldest
// first) and then the journal's last records, cut to a batch. Fails with "LumenoDiagnostics" 2 without
// a journal, or with the journal's or the crash reports' error.
Result<Collection> collect(DiagnosticJournal* journal, const std::filesystem::path& directory,
                           const std::filesystem::path& crashReports, double now, const std::string& version);

// Ok when `response`'s "accepted" lists exactly `batch`'s hashes in order; else "LumenoDiagnostics" 1.
Status checkAcknowledgement(const nlohmann::json& response, const Batch& batch);

}  // namespace lumeno::DiagnosticUpload
