#include "DiagnosticUpload.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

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

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const auto size = in.tellg();
    if (size <= 0) return {};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(bytes.data(), size);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A string JSON writes as it stands between its quotes.
bool plainString(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

// The ledger as this program writes it, a compact array of plain strings, read without building a
// JSON document of ten thousand values; false for anything else, which the JSON reader then takes.
bool scanLedger(std::string_view bytes, const std::function<void(std::string_view)>& each) {
    if (bytes.size() < 2 || bytes.front() != '[' || bytes.back() != ']') return false;
    std::size_t at = 1;
    const std::size_t end = bytes.size() - 1;
    if (at == end) return true;
    for (;;) {
        if (bytes[at] != '"') return false;
        const std::size_t close = bytes.find('"', at + 1);
        if (close == std::string_view::npos || close >= end) return false;
        const auto item = bytes.substr(at + 1, close - at - 1);
        if (!plainString(item)) return false;
        at = close + 1;
        if (at != end && bytes[at] != ',') return false;
        each(item);
        if (at == end) return true;
        ++at;
    }
}

// Everything in `bytes` or nothing, as `readLedger` reads it. Items come as they are read: when the
// ledger is not in this program's own form, `restart` is called and they all come again.
bool parseLedger(const std::string& bytes, const std::function<void(std::string_view)>& each,
                 const std::function<void()>& restart) {
    if (scanLedger(bytes, each)) return true;
    restart();
    auto parsed = Json::parse(bytes);
    if (!parsed || !parsed->is_array()) return false;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return false;
    }
    for (const auto& item : *parsed) each(item.get_ref<const std::string&>());
    return true;
}

// The ledger's hashes as digests, to be looked up; what is not a hash matches no record. Open
// addressing over one table instead of a node per hash: the set is made again at every collection.
class DigestSet {
public:
    void reserve(std::size_t count) { digests_.reserve(count); }
    void add(const Sha256::Digest& digest) { digests_.push_back(digest); }
    void clear() { digests_.clear(); }
    void seal() {
        std::size_t size = 16;
        while (size < digests_.size() * 2) size *= 2;
        slots_.assign(size, 0);
        for (std::size_t i = 0; i < digests_.size(); ++i) {
            if (!contains(digests_[i])) slots_[probe(digests_[i])] = static_cast<std::uint32_t>(i + 1);
        }
    }
    bool contains(const Sha256::Digest& digest) const { return !slots_.empty() && slots_[probe(digest)] != 0; }

private:
    // The slot holding `digest`, else the empty one where it would go. Digests are uniform already.
    std::size_t probe(const Sha256::Digest& digest) const {
        std::uint64_t key;
        std::memcpy(&key, digest.data(), sizeof key);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = key & mask;; at = (at + 1) & mask) {
            const auto slot = slots_[at];
            if (slot == 0 || digests_[slot - 1] == digest) return at;
        }
    }

    std::vector<Sha256::Digest> digests_;
    std::vector<std::uint32_t> slots_;
};

DigestSet uploadedDigests(const std::filesystem::path& ledger) {
    DigestSet digests;
    const auto bytes = fileBytes(ledger);
    digests.reserve(bytes.size() / 67 + 1);
    auto add = [&digests](std::string_view item) {
        if (auto digest = Sha256::fromHex(item)) digests.add(*digest);
    };
    if (!parseLedger(bytes, add, [&digests] { digests.clear(); })) return {};
    digests.seal();
    return digests;
}

Status writeItems(const std::filesystem::path& ledger, const std::vector<std::string_view>& previous,
                  const std::vector<std::string>& acknowledged) {
    const std::size_t total = previous.size() + acknowledged.size();
    const std::size_t skip = total > ledgerLimit ? total - ledgerLimit : 0;
    // The same text as the JSON writer's compact array, written straight out.
    std::string text = "[";
    text.reserve(2 + (total - skip) * 67);
    for (std::size_t i = skip; i < total; ++i) {
        const std::string_view item = i < previous.size() ? previous[i] : acknowledged[i - previous.size()];
        if (i > skip) text += ',';
        if (plainString(item)) {
            text += '"';
            text += item;
            text += '"';
        } else {
            text += Json::compact(nlohmann::json(item));
        }
    }
    text += ']';
    return AtomicFile::write(ledger, text);
}

}  // namespace

std::string eventHash(const Fields& record) { return DiagnosticJournal::recordHash(record); }

std::vector<std::string> readLedger(const std::filesystem::path& ledger) {
    std::vector<std::string> hashes;
    const auto bytes = fileBytes(ledger);
    auto add = [&hashes](std::string_view item) { hashes.emplace_back(item); };
    if (!parseLedger(bytes, add, [&hashes] { hashes.clear(); })) return {};
    return hashes;
}

Status writeLedger(const std::filesystem::path& ledger, const std::vector<std::string>& previous,
                   const std::vector<std::string>& acknowledged) {
    return writeItems(ledger, std::vector<std::string_view>(previous.begin(), previous.end()), acknowledged);
}

Status appendToLedger(const std::filesystem::path& ledger, const std::vector<std::string>& acknowledged) {
    const auto bytes = fileBytes(ledger);
    // Views of the ledger's bytes; of copies only when it is not in this program's own form.
    std::vector<std::string_view> previous;
    std::vector<std::string> owned;
    bool plain = true;
    auto add = [&](std::string_view item) {
        if (plain) {
            previous.push_back(item);
        } else {
            owned.emplace_back(item);
        }
    };
    auto restart = [&] {
        plain = false;
        previous.clear();
    };
    if (!parseLedger(bytes, add, restart)) owned.clear();
    if (!plain) previous.assign(owned.begin(), owned.end());
    return writeItems(ledger, previous, acknowledged);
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
    const auto uploaded = uploadedDigests(directory / ledgerFileName);
    auto inLedger = [&uploaded](const Sha256::Digest& digest) { return uploaded.contains(digest); };
    if (!journal) return Error::make(errorDomain, noJournal, "There is no diagnostic journal to upload.");
    // The crash evidence comes first in the batch, so it is read first; the journal's records are
    // looked at one by one as they are read instead of all being held at once. A journal that cannot
    // be read still fails the collection before crash reports that cannot.
    auto crashes = CrashReports::evidence(crashReports, now, version);
    BatchBuilder builder([&inLedger](const std::string& hash) {
        auto digest = Sha256::fromHex(hash);
        return digest && inLedger(*digest);
    });
    bool open = crashes.ok();
    if (crashes) {
        for (const auto& crash : *crashes) {
            if (!(open = builder.add(crash))) break;
        }
    }
    // Most of the window is in the ledger already: those records are known by their hash alone.
    std::optional<Error> unread;
    auto read = journal->read([&](const DiagnosticJournal::Entry& entry) {
        const std::size_t skip = entry.total > journalRecordLimit ? entry.total - journalRecordLimit : 0;
        if (!open || unread || entry.index < skip || inLedger(entry.digest())) return;
        if (auto record = entry.fields()) {
            open = builder.add(std::move(*record));
        } else {
            unread = record.error();
        }
    });
    if (!read) return read.error();
    if (unread) return *unread;
    if (!crashes) return crashes.error();
    Collection collection;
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
