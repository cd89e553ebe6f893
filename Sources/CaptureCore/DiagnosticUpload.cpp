#include "DiagnosticUpload.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "AtomicFile.h"
#include "CrashReports.h"
#include "Json.h"
#include "Sha256.h"

namespace lumeno::DiagnosticUpload {

namespace {

nlohmann::json toJson(const Fields& record) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : record) object[key] = value;
    return object;
}

}  // namespace

std::string eventHash(const Fields& record) { return Sha256::hex(Json::compact(toJson(record))); }

std::vector<std::string> readLedger(const std::filesystem::path& ledger) {
    std::ifstream in(ledger, std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = Json::parse(text.str());
    std::vector<std::string> hashes;
    if (!parsed || !parsed->is_array()) return hashes;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return {};
        hashes.push_back(item.get<std::string>());
    }
    return hashes;
}

Status writeLedger(const std::filesystem::path& ledger, const std::vector<std::string>& previous,
                   const std::vector<std::string>& acknowledged) {
    std::size_t total = previous.size() + acknowledged.size();
    std::size_t skip = total > ledgerLimit ? total - ledgerLimit : 0;
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = skip; i < total; ++i) {
        list.push_back(i < previous.size() ? previous[i] : acknowledged[i - previous.size()]);
    }
    return AtomicFile::write(ledger, Json::compact(list));
}

std::vector<std::string> Batch::hashes() const {
    std::vector<std::string> list;
    list.reserve(records.size());
    for (const auto& record : records) list.push_back(record.at("event_hash"));
    return list;
}

nlohmann::json Batch::body() const {
    nlohmann::json events = nlohmann::json::array();
    for (const auto& record : records) events.push_back(toJson(record));
    return {{"events", std::move(events)}};
}

Result<Batch> batch(const std::vector<Fields>& candidates, const std::unordered_set<std::string>& uploaded) {
    Batch result;
    std::size_t total = envelopeBytes;
    for (const auto& candidate : candidates) {
        std::string hash = eventHash(candidate);
        if (uploaded.count(hash) != 0) continue;
        Fields record = candidate;
        record["event_hash"] = std::move(hash);
        std::size_t length = Json::compact(toJson(record)).size();
        // A record that does not fit waits for a later batch, which it will start.
        if (total + length + 1 > batchByteLimit) break;
        total += length + 1;
        result.records.push_back(std::move(record));
        if (result.records.size() == batchRecordLimit) break;
    }
    return result;
}

Result<Collection> collect(DiagnosticJournal* journal, const std::filesystem::path& directory,
                           const std::filesystem::path& crashReports, double now, const std::string& version) {
    Collection collection;
    collection.ledger = readLedger(directory / ledgerFileName);
    std::unordered_set<std::string> uploaded(collection.ledger.begin(), collection.ledger.end());
    if (!journal) return Error::make(errorDomain, noJournal, "There is no diagnostic journal to upload.");
    auto records = journal->snapshot();
    if (!records) return records.error();
    auto crashes = CrashReports::evidence(crashReports, now, version);
    if (!crashes) return crashes.error();
    std::vector<Fields> candidates = std::move(*crashes);
    std::size_t skip = records->size() > journalRecordLimit ? records->size() - journalRecordLimit : 0;
    candidates.insert(candidates.end(), std::make_move_iterator(records->begin() + static_cast<std::ptrdiff_t>(skip)),
                      std::make_move_iterator(records->end()));
    auto made = batch(candidates, uploaded);
    if (!made) return made.error();
    collection.batch = std::move(*made);
    return collection;
}

Status checkAcknowledgement(const nlohmann::json& response, const Batch& batch) {
    auto mismatch = [] {
        return Error::make(errorDomain, acknowledgementMismatch,
                           "The service did not acknowledge exactly the diagnostic events sent.");
    };
    if (!response.is_object()) return mismatch();
    auto accepted = response.find("accepted");
    if (accepted == response.end() || !accepted->is_array()) return mismatch();
    const auto& records = batch.records;
    if (accepted->size() != records.size()) return mismatch();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& item = (*accepted)[i];
        if (!item.is_string() || item.get_ref<const std::string&>() != records[i].at("event_hash")) return mismatch();
    }
    return Ok{};
}

}  // namespace lumeno::DiagnosticUpload
