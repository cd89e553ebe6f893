#include "RecoveryAudio.h"

#include "HomeFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "AtomicFile.h"
#include "Decimal.h"

namespace lumeno {

namespace {

constexpr std::uint32_t sampleRate = 24000;
constexpr std::uint16_t channels = 1;
constexpr std::uint16_t bitsPerSample = 16;
// The RIFF size field holds the data length + 36, and both are unsigned 32-bit.
constexpr std::int64_t largestSegmentBytes = std::numeric_limits<std::uint32_t>::max() - 36 - 1;

Error recoveryError(std::int64_t code, std::string message, UserInfo extra = {}) {
    return Error::make(RecoveryAudio::errorDomain, code, std::move(message), std::move(extra));
}

void putU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes all of `size` bytes at `offset`; returns how many reached the file and the errno that
// stopped it (0 when all did).
std::pair<std::size_t, int> writeAt(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return {done, errno};
        }
        if (n == 0) return {done, EIO};
        done += static_cast<std::size_t>(n);
    }
    return {done, 0};
}

bool isSegmentFileName(const std::string& name) {
    return std::filesystem::path(name).extension() == ".wav";
}

double modificationTime(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

Result<std::filesystem::path> RecoveryAudio::defaultDirectory() {
    auto home = HomeFolder::path();
    if (!home) return home.error();
    return *home / relativeDirectory;
}

Result<std::unique_ptr<RecoveryAudio>> RecoveryAudio::create(std::filesystem::path directory, std::int64_t maxFiles,
                                                             std::int64_t segmentBytes, const Clock& clock) {
    if (maxFiles < 1 || segmentBytes < 1 || segmentBytes % 2 != 0 || segmentBytes > largestSegmentBytes) {
        return recoveryError(invalidConfigurationCode,
                             "Invalid recovery audio settings: at least 1 file and a positive, even segment size "
                             "below 4 GiB are required.");
    }
    if (auto made = AtomicFile::ensureDirectory(directory, 0700); !made) return made.error();
    std::unique_ptr<RecoveryAudio> store(new RecoveryAudio(std::move(directory), maxFiles, segmentBytes, clock));
    if (auto pruned = store->prune(); !pruned) return pruned.error();
    return store;
}

RecoveryAudio::RecoveryAudio(std::filesystem::path directory, std::int64_t maxFiles, std::int64_t segmentBytes,
                             const Clock& clock)
    : directory_(std::move(directory)), maxFiles_(maxFiles), segmentBytes_(segmentBytes), clock_(clock) {}

RecoveryAudio::~RecoveryAudio() {
    if (!close().ok() && file_ >= 0) ::close(file_);
}

std::string RecoveryAudio::segmentName(double wallClock, const Uuid& uuid) {
    return Decimal::fixed(wallClock, 6, 24) + "-" + uuid.string() + ".wav";
}

std::array<std::uint8_t, RecoveryAudio::headerBytes> RecoveryAudio::header(std::uint32_t length) {
    std::array<std::uint8_t, headerBytes> h{};
    auto put = [&](std::size_t at, const char* text) {
        for (std::size_t i = 0; text[i] != '\0'; ++i) h[at + i] = static_cast<std::uint8_t>(text[i]);
    };
    put(0, "RIFF");
    putU32(&h[4], length + 36);
    put(8, "WAVEfmt ");
    putU32(&h[16], 16);
    putU16(&h[20], 1);
    putU16(&h[22], channels);
    putU32(&h[24], sampleRate);
    putU32(&h[28], sampleRate * channels * bitsPerSample / 8);
    putU16(&h[32], channels * bitsPerSample / 8);
    putU16(&h[34], bitsPerSample);
    put(36, "data");
    putU32(&h[40], length);
    return h;
}

Status RecoveryAudio::append(std::string_view data) {
    return append(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Status RecoveryAudio::append(std::span<const std::uint8_t> data) {
    if (data.empty()) return Ok{};
    if (data.size() % 2 != 0) {
        return recoveryError(oddLengthCode,
                             "Recovery audio data has an odd number of bytes; audio must be whole 16-bit samples.");
    }
    std::size_t offset = 0;
    while (offset < data.size()) {
        if (file_ < 0) {
            // A pruning failure leaves the new segment open; the caller decides what that means.
            if (auto started = begin(); !started) return started;
        }
        std::size_t room = static_cast<std::size_t>(segmentBytes_ - bytes_);
        std::size_t n = std::min(room, data.size() - offset);
        if (auto written = write(data.data() + offset, n); !written) return written;
        if (bytes_ == segmentBytes_) {
            if (auto finished = finishSegment(); !finished) return finished;
        }
        offset += n;
    }
    return Ok{};
}

Status RecoveryAudio::close() {
    if (file_ < 0) return Ok{};
    auto path = directory_ / segment_;
    if (::fsync(file_) != 0) return AtomicFile::posixError(errno, "Cannot flush", path);
    int fd = file_;
    // Linux releases the descriptor even when close fails; keeping it would risk closing a reused one.
    file_ = -1;
    segment_.clear();
    if (::close(fd) != 0) return AtomicFile::posixError(errno, "Cannot close", path);
    return Ok{};
}

Status RecoveryAudio::begin() {
    std::string name = segmentName(clock_.now(), Uuid::random());
    auto path = directory_ / name;
    auto failed = [&](int errnoValue, const char* what) -> Status {
        return recoveryError(segmentNotCreatedCode, "Could not create a new recovery audio file.",
                             {{Error::underlyingErrorKey, AtomicFile::posixError(errnoValue, what, path)}});
    };
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno, "Cannot create");
    auto discard = [&](int errnoValue, const char* what) -> Status {
        ::close(fd);
        ::unlink(path.c_str());  // a file without a whole header is not a WAV file
        return failed(errnoValue, what);
    };
    // Exactly 0600, whatever the umask.
    if (::fchmod(fd, 0600) != 0) return discard(errno, "Cannot set permissions on");
    auto empty = header(0);
    if (auto [done, error] = writeAt(fd, empty.data(), empty.size(), 0); error != 0) {
        return discard(error, "Cannot write");
    }
    file_ = fd;
    bytes_ = 0;
    segment_ = std::move(name);
    return prune();
}

Status RecoveryAudio::write(const std::uint8_t* data, std::size_t size) {
    // The path is only for error texts; building it for every buffer would cost allocations.
    auto [done, error] = writeAt(file_, data, size, static_cast<off_t>(headerBytes + bytes_));
    if (error != 0) {
        // Keep the whole samples that reached the disk and make the header say so, so the file
        // stays a valid WAV file holding everything that was saved.
        bytes_ += static_cast<std::int64_t>(done & ~std::size_t{1});
        auto h = header(static_cast<std::uint32_t>(bytes_));
        writeAt(file_, h.data(), h.size(), 0);
        // Best effort: the header already tells readers where the audio ends.
        [[maybe_unused]] int trimmed = ::ftruncate(file_, static_cast<off_t>(headerBytes + bytes_));
        return AtomicFile::posixError(error, "Cannot write", directory_ / segment_);
    }
    bytes_ += static_cast<std::int64_t>(size);
    auto h = header(static_cast<std::uint32_t>(bytes_));
    if (auto [written, headerError] = writeAt(file_, h.data(), h.size(), 0); headerError != 0) {
        return AtomicFile::posixError(headerError, "Cannot write", directory_ / segment_);
    }
    return Ok{};
}

Status RecoveryAudio::finishSegment() {
    auto path = directory_ / segment_;
    int fd = file_;
    // A full segment is done even when flushing fails: it can take no more audio, and keeping it
    // open would leave no room for the next append.
    file_ = -1;
    segment_.clear();
    int syncError = ::fsync(fd) != 0 ? errno : 0;
    int closeError = ::close(fd) != 0 ? errno : 0;
    if (syncError != 0) return AtomicFile::posixError(syncError, "Cannot flush", path);
    if (closeError != 0) return AtomicFile::posixError(closeError, "Cannot close", path);
    return Ok{};
}

Status RecoveryAudio::prune() {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory_.c_str()), ::closedir);
    if (!listing) return AtomicFile::posixError(errno, "Cannot list", directory_);
    int folder = ::dirfd(listing.get());

    struct Entry {
        std::string name;
        double modified;
        bool deleted = false;
    };
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        dirent* item = ::readdir(listing.get());
        if (!item) {
            if (errno != 0) return AtomicFile::posixError(errno, "Cannot list", directory_);
            break;
        }
        std::string name = item->d_name;
        if (!isSegmentFileName(name)) continue;
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return AtomicFile::posixError(errno, "Cannot read", directory_ / name);
        }
        // Only plain files are segments; a folder or link that happens to end in ".wav" is not ours.
        if (!S_ISREG(st.st_mode)) continue;
        entries.push_back({std::move(name), modificationTime(st)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    Status result = Ok{};
    auto remove = [&](Entry& entry) {
        entry.deleted = true;
        if (::unlinkat(folder, entry.name.c_str(), 0) != 0 && errno != ENOENT && result.ok()) {
            result = AtomicFile::posixError(errno, "Cannot delete", directory_ / entry.name);
        }
    };

    // The open segment is never deleted, even when a clock set back makes its name sort first.
    std::int64_t surplus = static_cast<std::int64_t>(entries.size()) - maxFiles_;
    for (auto& entry : entries) {
        if (surplus <= 0) break;
        if (entry.name == segment_) continue;
        remove(entry);
        --surplus;
    }
    double cutoff = clock_.now() - maxAgeSeconds;
    for (auto& entry : entries) {
        if (!entry.deleted && entry.name != segment_ && entry.modified < cutoff) remove(entry);
    }
    return result;
}

}  // namespace lumeno
