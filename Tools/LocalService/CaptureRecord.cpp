/*
 * Keeps one capture's audio file, message log and running counts, and turns the counts into a
 * report. log and appendAudio write to the files, while the other calls work in memory. Failures
 * share writeFailed_, so just the first one is printed to stderr and later ones pass silently.
 */
#include "CaptureRecord.h"

#include <algorithm>
#include <fstream>
#include <iostream>

#include "AtomicFile.h"
#include "Iso8601.h"
#include "Json.h"
#include "WaveFile.h"

namespace lumeno {

// The clock is kept by reference and must outlive the record. Both file paths are built from
// directory_, which therefore has to stay declared ahead of them.
CaptureRecord::CaptureRecord(std::filesystem::path directory, std::string captureId, const Clock& clock)
    : directory_(std::move(directory)),
      wavPath_(directory_ / "audio.wav"),
      logPath_(directory_ / "messages.jsonl"),
      captureId_(std::move(captureId)),
      clock_(clock) {
    if (auto status = AtomicFile::ensureDirectory(directory_); !status) {
        std::cerr << "LocalService: " << status.error().localizedDescription() << "\n";
        writeFailed_ = true;
    }
}

int CaptureRecord::socketOpened(const std::string& connectionId) {
    ++sockets_;
    // The number counts sockets, the list holds distinct connections: opening "a", "a", "b"
    // returns 1, 2, 3 and leaves ["a", "b"].
    if (std::find(connections_.begin(), connections_.end(), connectionId) == connections_.end()) {
        connections_.push_back(connectionId);
    }
    return sockets_;
}

void CaptureRecord::log(nlohmann::json entry) {
    // One reading serves both fields, so they name the same instant.
    auto now = clock_.now();
    entry["at"] = now;
    entry["at_text"] = Iso8601::format(now, true);
    std::ofstream out(logPath_, std::ios::app | std::ios::binary);
    out << Json::compact(entry) << '\n';
    if (!out && !writeFailed_) {
        std::cerr << "LocalService: cannot write " << logPath_ << "\n";
        writeFailed_ = true;
    }
}

void CaptureRecord::countMessage(const std::string& type) {
    ++counts_[type];
}

void CaptureRecord::appendAudio(std::string_view pcm) {
    // Counted before the write, so the total is what was received even when the file could not be
    // extended.
    audioBytes_ += pcm.size();
    if (auto status = WaveFile::append(wavPath_, pcm); !status && !writeFailed_) {
        std::cerr << "LocalService: " << status.error().localizedDescription() << "\n";
        writeFailed_ = true;
    }
}

void CaptureRecord::noteFailureCode(const std::string& code) {
    failureCodes_.push_back(code);
}

nlohmann::json CaptureRecord::report() const {
    return {
        {"capture_id", captureId_},
        {"connection_ids", connections_},
        {"sockets", sockets_},
        {"audio_bytes", audioBytes_},
        {"messages", counts_},
        {"failure_codes", failureCodes_},
        {"wav", wavPath_.string()},
        {"log", logPath_.string()},
    };
}

}  // namespace lumeno
