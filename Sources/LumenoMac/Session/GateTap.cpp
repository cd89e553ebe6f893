/*
 * Writes the released audio of a session to a pair of files, one with the bytes and one with the
 * block sizes. open() comes first, and until it succeeds write() does nothing; one mutex keeps the
 * two files in step.
 */
#include "Session/GateTap.h"

#include <cstdlib>
#include <system_error>

namespace lumeno {

std::optional<std::filesystem::path> GateTap::folderFromEnvironment() {
    const char* value = std::getenv(environmentVariable);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path folder(value);
    // With an error code, is_directory() reports a failed lookup as false instead of throwing.
    std::error_code error;
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error)) return std::nullopt;
    return folder;
}

void GateTap::open(const std::filesystem::path& folder, const std::string& captureID) {
    std::lock_guard lock(mutex_);
    if (pcm_.is_open() || chunks_.is_open()) return;
    // The capture identifier is the session's own UUID; anything else never becomes a file name.
    if (captureID.empty() || captureID.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) return;
    pcm_.open(folder / (captureID + ".pcm"), std::ios::binary | std::ios::app);
    chunks_.open(folder / (captureID + ".chunks"), std::ios::app);
    // Both files or neither: sizes without audio could not be compared.
    if (!pcm_ || !chunks_) {
        pcm_.close();
        chunks_.close();
    }
}

bool GateTap::isOpen() const {
    std::lock_guard lock(mutex_);
    return pcm_.is_open() && chunks_.is_open();
}

void GateTap::write(const std::string& audio) {
    std::lock_guard lock(mutex_);
    if (!pcm_.is_open() || !chunks_.is_open()) return;
    pcm_.write(audio.data(), static_cast<std::streamsize>(audio.size()));
    pcm_.flush();
    // Blocks of 4800 and 2400 bytes give two lines that divide the 7200 audio bytes again.
    chunks_ << audio.size() << '\n';
    chunks_.flush();
}

}  // namespace lumeno
