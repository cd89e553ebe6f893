#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Clock.h"

namespace lumeno {

// What one capture identifier sent: its audio as "audio.wav" and every message, with its time, in
// "messages.jsonl", both in the capture's own folder; plus counts for the control report.
class CaptureRecord {
public:
    CaptureRecord(std::filesystem::path directory, std::string captureId, const Clock& clock);

    // A new socket of this capture; returns its number (1, 2, …) used in the log.
    int socketOpened(const std::string& connectionId);
    // One line in the log; "at" (seconds since 1970) and "at_text" are added.
    void log(nlohmann::json entry);
    void countMessage(const std::string& type);
    void appendAudio(std::string_view pcm);
    void noteFailureCode(const std::string& code);

    nlohmann::json report() const;
    const std::filesystem::path& wavPath() const { return wavPath_; }
    const std::filesystem::path& logPath() const { return logPath_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path wavPath_;
    std::filesystem::path logPath_;
    std::string captureId_;
    const Clock& clock_;
    int sockets_ = 0;
    std::uint64_t audioBytes_ = 0;
    std::map<std::string, std::uint64_t> counts_;
    nlohmann::json connections_ = nlohmann::json::array();
    nlohmann::json failureCodes_ = nlohmann::json::array();
    bool writeFailed_ = false;
};

}  // namespace lumeno
