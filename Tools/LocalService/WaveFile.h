#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Result.h"

namespace lumeno::WaveFile {

// Wire audio: 24 kHz, one channel, signed 16-bit little-endian.
inline constexpr std::uint32_t sampleRate = 24000;
inline constexpr std::size_t headerSize = 44;

// Appends PCM bytes to the WAV file at `path`, creating it when missing. The header's sizes are
// rewritten after every append, so the file is a complete WAV file whenever nobody is writing.
Status append(const std::filesystem::path& path, std::string_view pcm);

// The PCM bytes of a file written by `append`; an error for anything else.
Result<std::string> readSamples(const std::filesystem::path& path);

}  // namespace lumeno::WaveFile
