#include "DiagnosticUpload.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <unordered_set>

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
    hashes.reserve(parsed->size());
    for (auto& item : *parsed) {
        if (!item.is_string()) return {};
        hashes.push_back(std::move(item.get_ref<std::string&>()));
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

BatchBuilder::BatchBuilder(std::function<bool(const std::string& hash)> uploaded)
    : uploaded_(std::move(uploaded)), total_(envelopeBytes) {}

bool BatchBuilder::add(const Fields& candidate) {
    std::string hash = eventHash(candidate);
    if (uploaded_(hash)) return true;
    return put(Fields(candidate), std::move(hash));
}

bool BatchBuilder::add(Fields&& candidate) {
    std::string hash = eventHash(candidate);
    if (uploaded_(hash)) return true;
    return put(std::move(candidate), std::move(hash));
}

bool BatchBuilder::put(Fields record, std::string hash) {
    record["event_hash"] = std::move(hash);
    std::size_t length = Json::compact(toJson(record)).size();
    // A record that does not fit waits for a later batch, which it will start.
    if (total_ + length + 1 > batchByteLimit) return false;
    total_ += length + 1;
    batch_.records.push_back(std::move(record));
    return batch_.records.size() < batchRecordLimit;
}

Batch BatchBuilder::take() { return std::move(batch_); }

Result<Batch> batch(const std::vector<Fields>& candidates, const std::unordered_set<std::string>& uploaded) {
    BatchBuilder builder([&uploaded](const std::string& hash) { return uploaded.count(hash) != 0; });
    for (const auto& candidate : candidates) {
        if (!builder.add(candidate)) break;
    }
    return builder.take();
}

Result<Collection> collect(DiagnosticJournal* journal, const std::filesystem::path& directory,
                           const std::filesystem::path& crashReports, double now, const std::string& version) {
    Collection collection;
    collection.ledger = readLedger(directory / ledgerFileName);
    // Views of the ledger as read: up to ten thousand hashes, not copied once more.
    const std::unordered_set<std::string_view> uploaded(collection.ledger.begin(), collection.ledger.end());
    if (!journal) return Error::make(errorDomain, noJournal, "There is no diagnostic journal to upload.");
    // The crash evidence comes first in the batch, so it is read first; the journal's records are
    // looked at one by one as they are read instead of all being held at once. A journal that cannot
    // be read still fails the collection before crash reports that cannot.
    auto crashes = CrashReports::evidence(crashReports, now, version);
    BatchBuilder builder([&uploaded](const std::string& hash) { return uploaded.count(hash) != 0; });
    bool open = crashes.ok();
    if (crashes) {
        for (const auto& crash : *crashes) {
            if (!(open = builder.add(crash))) break;
        }
    }
    auto read = journal->read([&](Fields&& record, std::size_t index, std::size_t total) {
        const std::size_t skip = total > journalRecordLimit ? total - journalRecordLimit : 0;
        if (open && index >= skip) open = builder.add(std::move(record));
    });
    if (!read) return read.error();
    if (!crashes) return crashes.error();
    collection.batch = builder.take();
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
