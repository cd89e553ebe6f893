/*
 * Stores mono 16-bit PCM in WAV files with a fixed 44-byte header, and reads the samples back.
 * Appending finds the end from the file's size, writes the new samples there, then replaces the
 * header with one carrying the new total. Reading accepts just that exact layout, using the same
 * header builder as its template. No state is kept between calls, so each one opens the file
 * afresh.
 */
#include "WaveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "AtomicFile.h"

namespace lumeno::WaveFile {

namespace {

// Shifts give little-endian order on any host, as WAV requires: 4800 (0x12C0) becomes C0 12 00 00.
void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

// The cast to unsigned keeps bytes of 0x80 and above from sign-extending into the higher bits
// where char is signed.
std::uint32_t get32(const char* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(at[i]);
    return value;
}

std::array<std::uint8_t, headerSize> header(std::uint32_t dataBytes) {
    std::array<std::uint8_t, headerSize> bytes{};
    std::memcpy(bytes.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples. For 4800
    // sample bytes it is 4836.
    put32(bytes.data() + 4, 36 + dataBytes);
    std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
    put32(bytes.data() + 16, 16);
    put16(bytes.data() + 20, 1);                 // PCM
    put16(bytes.data() + 22, 1);                 // mono
    put32(bytes.data() + 24, sampleRate);
    put32(bytes.data() + 28, sampleRate * 2);    // bytes per second
    put16(bytes.data() + 32, 2);                 // block align
    put16(bytes.data() + 34, 16);                // bits per sample
    std::memcpy(bytes.data() + 36, "data", 4);
    put32(bytes.data() + 40, dataBytes);
    return bytes;
}

// Repeats until everything is written, since pwrite may accept fewer bytes than asked or be
// interrupted by a signal. On false, errno still holds the cause.
bool writeAll(int fd, const void* data, std::size_t size, off_t offset) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        auto written = ::pwrite(fd, bytes, size, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

}  // namespace

Status append(const std::filesystem::path& path, std::string_view pcm) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return AtomicFile::posixError(errno, "Cannot open", path);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        int saved = errno;
        ::close(fd);
        return AtomicFile::posixError(saved, "Cannot inspect", path);
    }
    // A file shorter than a header counts as having no samples. One of 4844 bytes holds 4800, so
    // the next samples start at offset 4844.
    std::uint64_t existing = info.st_size >= static_cast<off_t>(headerSize)
                                 ? static_cast<std::uint64_t>(info.st_size) - headerSize
                                 : 0;
    std::uint64_t total = existing + pcm.size();
    // The 36 is held back so that the RIFF size, 36 + total, also fits in 32 bits.
    if (total > std::numeric_limits<std::uint32_t>::max() - 36) {
        ::close(fd);
        return AtomicFile::posixError(EFBIG, "Audio would not fit in", path);
    }
    auto head = header(static_cast<std::uint32_t>(total));
    // Samples go first; if they fail, && skips the header, which keeps its earlier sizes.
    bool ok = writeAll(fd, pcm.data(), pcm.size(), static_cast<off_t>(headerSize + existing)) &&
              writeAll(fd, head.data(), head.size(), 0);
    // Saved before close, which may overwrite errno.
    int saved = errno;
    ::close(fd);
    if (!ok) return AtomicFile::posixError(saved, "Cannot write", path);
    return Ok{};
}

Result<std::string> readSamples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::make("LocalService", 4, "Cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    auto bytes = buffer.str();
    auto expected = header(0);
    // The 28 bytes from offset 8 run through the bits per sample and don't depend on length, so an
    // empty header can serve as the template.
    if (bytes.size() < headerSize || std::memcmp(bytes.data() + 8, expected.data() + 8, 28) != 0 ||
        std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 36, "data", 4) != 0) {
        return Error::make("LocalService", 5, "Not a wire-audio WAV file: " + path.string());
    }
    auto dataBytes = get32(bytes.data() + 40);
    // An append cut off between samples and header is refused here, because the file is longer
    // than its header says.
    if (dataBytes != bytes.size() - headerSize || get32(bytes.data() + 4) != 36 + dataBytes) {
        return Error::make("LocalService", 5, "WAV sizes do not match the file: " + path.string());
    }
    return bytes.substr(headerSize);
}

}  // namespace lumeno::WaveFile
