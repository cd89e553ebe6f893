/*
 * Keeps the service's records in one folder and reads the saved state back. Logs grow by one JSON
 * line per entry, while the state file is written anew as a whole. A failed log or state write is
 * reported on the error stream and not to the caller, so requests go on without their record. The
 * folders must have been prepared first, since appending a line does not create them.
 */
#include "ServiceRecorder.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "AtomicFile.h"
#include "Iso8601.h"
#include "Json.h"

namespace lumeno {

ServiceRecorder::ServiceRecorder(std::filesystem::path directory, const Clock& clock)
    : directory_(std::move(directory)), clock_(clock) {}

Status ServiceRecorder::prepare() {
    // The root comes before the folders inside it, and the first failure ends the work and is
    // returned.
    for (const auto& folder : {directory_, directory_ / "diagnostics", directory_ / "captures", updatesDirectory()}) {
        if (auto status = AtomicFile::ensureDirectory(folder); !status) return status;
    }
    return Ok{};
}

void ServiceRecorder::appendLine(const std::filesystem::path& path, const nlohmann::json& entry) {
    // Append mode keeps the lines of earlier runs.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << Json::compact(entry) << '\n';
    if (!out) std::cerr << "LocalService: cannot write " << path << "\n";
}

void ServiceRecorder::request(const HttpRequest& request, unsigned status) {
    auto now = clock_.now();
    appendLine(directory_ / "requests.jsonl", {{"at", now},
                                               {"at_text", Iso8601::format(now, true)},
                                               {"method", request.method},
                                               {"target", request.target},
                                               {"status", status}});
}

void ServiceRecorder::saveState(const nlohmann::json& state) {
    if (auto status = AtomicFile::write(directory_ / "state.json", state.dump(2) + "\n"); !status) {
        std::cerr << "LocalService: " << status.error().localizedDescription() << "\n";
    }
}

nlohmann::json ServiceRecorder::loadState() const {
    std::ifstream in(directory_ / "state.json", std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    auto value = Json::parse(text.str());
    // A damaged file counts as no state at all. ServiceState::restore ignores the null, so the
    // service then starts without known devices.
    if (!value || !value->is_object()) {
        std::cerr << "LocalService: ignoring unreadable " << (directory_ / "state.json") << "\n";
        return nullptr;
    }
    return *value;
}

void ServiceRecorder::diagnostics(const nlohmann::json& events, const std::vector<bool>& hashVerified,
                                  const nlohmann::json& accepted) {
    auto now = clock_.now();
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto entry = events[i];
        entry["received_at"] = Iso8601::format(now, true);
        // An event without a matching flag counts as not verified.
        entry["hash_verified"] = i < hashVerified.size() && hashVerified[i];
        appendLine(directory_ / "diagnostics" / "events.jsonl", entry);
    }
    appendLine(
        directory_ / "diagnostics" / "uploads.jsonl",
        {{"at", now}, {"at_text", Iso8601::format(now, true)}, {"count", events.size()}, {"accepted", accepted}});
}

CaptureRecord& ServiceRecorder::capture(const std::string& captureId) {
    // The lookup creates an empty slot for a new id, which is filled once. The record lives behind
    // a pointer and this class removes none, so the returned reference stays valid while further
    // captures are added.
    auto& slot = captures_[captureId];
    if (!slot) slot = std::make_unique<CaptureRecord>(directory_ / "captures" / captureId, captureId, clock_);
    return *slot;
}

const CaptureRecord* ServiceRecorder::findCapture(const std::string& captureId) const {
    auto found = captures_.find(captureId);
    return found == captures_.end() ? nullptr : found->second.get();
}

nlohmann::json ServiceRecorder::captureReports() const {
    auto reports = nlohmann::json::array();
    for (const auto& [id, record] : captures_) reports.push_back(record->report());
    return reports;
}

}  // namespace lumeno
