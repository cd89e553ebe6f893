#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Clock.h"
#include "Result.h"
#include "Uuid.h"

namespace lumeno {

// Keeps the most recent captured audio on disk as a rolling series of WAV segments (24 kHz mono
// PCM16), so the user has a local copy of what was captured even when the service could not be
// reached. Every file is a complete WAV file after every append.
//
// No lock: one owner calls it from one serial queue. The clock must outlive the store.
class RecoveryAudio {
public:
    static constexpr const char* errorDomain = "LumenoRecovery";
    static constexpr std::int64_t invalidConfigurationCode = 1;
    static constexpr std::int64_t segmentNotCreatedCode = 2;
    static constexpr std::int64_t oddLengthCode = 3;
    // Used by the capture session when it stops because audio could not be preserved.
    static constexpr std::int64_t captureStoppedCode = 4;

    static constexpr std::int64_t defaultMaxFiles = 30;
    static constexpr std::int64_t defaultSegmentBytes = 2'880'000;  // 60 s at 48 000 bytes per second
    static constexpr double maxAgeSeconds = 1800;
    static constexpr std::size_t headerBytes = 44;
    static constexpr const char* relativeDirectory = "Library/Application Support/Lumeno/Recovery Audio";

    // The folder under the user's home folder ($HOME, else the account's home).
    static Result<std::filesystem::path> defaultDirectory();

    // Validates the configuration, creates the folder (0700, also for an existing folder) and prunes.
    // Opens no segment.
    static Result<std::unique_ptr<RecoveryAudio>> create(std::filesystem::path directory, std::int64_t maxFiles,
                                                         std::int64_t segmentBytes, const Clock& clock);

    ~RecoveryAudio();
    RecoveryAudio(const RecoveryAudio&) = delete;
    RecoveryAudio& operator=(const RecoveryAudio&) = delete;

    // Appends wire audio, continuing in a new segment whenever one is full.
    Status append(std::span<const std::uint8_t> data);
    Status append(std::string_view data);

    // Flushes and closes the open segment, if any. A failed flush leaves it open.
    Status close();

    const std::filesystem::path& directory() const { return directory_; }
    std::int64_t maxFiles() const { return maxFiles_; }
    std::int64_t segmentBytes() const { return segmentBytes_; }
    bool hasOpenSegment() const { return file_ >= 0; }
    // PCM bytes in the open segment.
    std::int64_t bytes() const { return bytes_; }

    // "<seconds since 1970, %024.6f>-<UUID>.wav": names sort in time order.
    static std::string segmentName(double wallClock, const Uuid& uuid);

private:
    RecoveryAudio(std::filesystem::path directory, std::int64_t maxFiles, std::int64_t segmentBytes,
                  const Clock& clock);

    Status begin();
    Status prune();
    Status write(const std::uint8_t* data, std::size_t size);
    Status finishSegment();
    static std::array<std::uint8_t, headerBytes> header(std::uint32_t length);

    std::filesystem::path directory_;
    std::int64_t maxFiles_;
    std::int64_t segmentBytes_;
    int file_ = -1;
    std::int64_t bytes_ = 0;
    const Clock& clock_;
    std::string segment_;  // name of the open segment
};

}  // namespace lumeno
