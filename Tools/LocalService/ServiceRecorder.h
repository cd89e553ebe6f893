#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CaptureRecord.h"
#include "Clock.h"
#include "HttpRequest.h"
#include "Result.h"

namespace lumeno {

// The state folder: everything the service records, and the files it serves.
//   requests.jsonl             one line per HTTP request (time, method, target, status)
//   state.json                 device tokens (as SHA-256 fingerprints), preferences, feed switch
//   diagnostics/uploads.jsonl  one line per diagnostics upload; events.jsonl one line per event
//   captures/<capture id>/     audio.wav and messages.jsonl of each capture identifier
//   updates/                   "client-version.json" and the archives it names, served as they are
class ServiceRecorder {
public:
    ServiceRecorder(std::filesystem::path directory, const Clock& clock);

    Status prepare();
    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path updatesDirectory() const { return directory_ / "updates"; }

    void request(const HttpRequest& request, unsigned status);
    void saveState(const nlohmann::json& state);
    // The saved state; null when there is none or it cannot be read.
    nlohmann::json loadState() const;

    // One upload: the events as received (each with "hash_verified" added) and what was accepted.
    void diagnostics(const nlohmann::json& events, const std::vector<bool>& hashVerified,
                     const nlohmann::json& accepted);

    CaptureRecord& capture(const std::string& captureId);
    const CaptureRecord* findCapture(const std::string& captureId) const;
    nlohmann::json captureReports() const;

private:
    void appendLine(const std::filesystem::path& path, const nlohmann::json& entry);

    std::filesystem::path directory_;
    const Clock& clock_;
    std::map<std::string, std::unique_ptr<CaptureRecord>> captures_;
};

}  // namespace lumeno
