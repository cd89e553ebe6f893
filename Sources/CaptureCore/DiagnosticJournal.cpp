#include "DiagnosticJournal.h"

#include "HomeFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "AtomicFile.h"
#include "Iso8601.h"
#include "Json.h"
#include "Sha256.h"
#include "Text.h"
#include "Uuid.h"

namespace lumeno {

namespace {

using AtomicFile::posixError;

// Makes renames and new files in `directory` durable; a failure here loses nothing already written.
void syncDirectory(const std::filesystem::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// True also when the last byte cannot be read: the write that follows reports any real fault.
bool endsWithLineFeed(const std::filesystem::path& path, off_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, size - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n != 1 || last == '\n';
}

bool present(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The journal's own lines: a flat object of strings without escapes, spaces or other characters than
// ASCII. Reading those directly saves building a JSON document per line; any other line (false here)
// goes to the full JSON reader, which gives the same result for these.
bool readPlainRecord(std::string_view line, Fields& into) {
    std::size_t at = 0;
    auto string = [&](std::string& out) {
        if (at >= line.size() || line[at] != '"') return false;
        const std::size_t start = ++at;
        while (at < line.size()) {
            const auto c = static_cast<unsigned char>(line[at]);
            if (c == '"') {
                out.assign(line.data() + start, at - start);
                ++at;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
            ++at;
        }
        return false;
    };
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
    at = 1;
    if (line.size() == 2) return true;
    std::string key;
    std::string value;
    for (;;) {
        if (!string(key) || at >= line.size() || line[at++] != ':' || !string(value)) return false;
        // A repeated key: the full reader decides which one counts.
        if (!into.emplace(std::move(key), std::move(value)).second) return false;
        if (at >= line.size()) return false;
        const char next = line[at++];
        if (next == '}') return at == line.size();
        if (next != ',') return false;
    }
}

}  // namespace

Result<std::filesystem::path> DiagnosticJournal::defaultDirectory() {
    auto home = HomeFolder::path();
    if (!home) return home.error();
    return *home / "Library" / "Logs" / "Lumeno";
}

Result<std::unique_ptr<DiagnosticJournal>> DiagnosticJournal::create(std::filesystem::path directory,
                                                                     std::string version, std::int64_t maxBytes,
                                                                     std::int64_t copies, const Clock& clock) {
    if (maxBytes < 1 || copies < 1) {
        return Error::make(fileErrorDomain, invalidFileNameCode,
                           "The diagnostic journal needs a size limit of at least 1 byte and at least 1 rotated copy.");
    }
    if (auto made = AtomicFile::ensureDirectory(directory, 0700); !made) return made.error();
    return std::unique_ptr<DiagnosticJournal>(
        new DiagnosticJournal(std::move(directory), std::move(version), maxBytes, copies, clock));
}

DiagnosticJournal::DiagnosticJournal(std::filesystem::path directory, std::string version, std::int64_t maxBytes,
                                     std::int64_t copies, const Clock& clock)
    : directory_(std::move(directory)),
      maxBytes_(maxBytes),
      copies_(copies),
      sessionID_(Uuid::random().string()),
      version_(std::move(version)),
      clock_(clock) {}

std::filesystem::path DiagnosticJournal::journalFile(std::int64_t n) const {
    if (n == 0) return directory_ / currentFileName;
    return directory_ / ("events." + std::to_string(n) + ".jsonl");
}

Status DiagnosticJournal::begin() {
    auto marker = directory_ / markerFileName;
    if (present(marker)) {
        if (auto recorded = record("previous_unclean_exit"); !recorded) return recorded;
    }
    auto contents = Json::compact(nlohmann::json{{"session", sessionID_}, {"version", version_}});
    if (auto written = AtomicFile::write(marker, contents, 0600); !written) return written;
    return record("process_started");
}

Status DiagnosticJournal::end() {
    if (auto recorded = record("process_exiting"); !recorded) return recorded;
    auto marker = directory_ / markerFileName;
    if (::unlink(marker.c_str()) != 0) {
        if (errno == ENOENT) return Ok{};
        return posixError(errno, "Cannot delete", marker);
    }
    // Were the removal lost to a power cut, the next run would report a crash that never happened.
    syncDirectory(directory_);
    return Ok{};
}

Status DiagnosticJournal::record(const std::string& event, const Fields& fields) {
    auto written = [&] {
        std::lock_guard guard(lock_);
        return recordLocked(event, fields);
    }();
    if (!written) return written.error();
    // Flushed outside the lock: a reader or another writer need not wait for the disk. The line is
    // whole in the file already, and the descriptor follows it through a rotation.
    const auto [fd, path] = *written;
    const bool flushed = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!flushed) return posixError(saved, "Cannot flush", path);
    return Ok{};
}

Result<DiagnosticJournal::Written> DiagnosticJournal::recordLocked(const std::string& event, const Fields& fields) {
    Fields map = DiagnosticEvidence::sanitized(fields);
    map.insert_or_assign("event", Text::prefix(event, eventNameLimit));
    map.insert_or_assign("session", sessionID_);
    map.insert_or_assign("sequence", std::to_string(++sequence_));
    map.insert_or_assign("version", version_);
    map.insert_or_assign("timestamp", Iso8601::format(clock_.now(), true));
    std::string line = Json::compact(nlohmann::json(map));
    line += '\n';

    auto current = journalFile(0);
    struct stat st{};
    auto size = ::stat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A crash in an earlier run can leave a line cut short; the new record starts a line of its own
    // instead of being glued to it and lost along with it.
    if (size > 0 && !endsWithLineFeed(current, static_cast<off_t>(size))) line.insert(line.begin(), '\n');
    // An empty or missing current file is already fresh: rotating it would only push the oldest file out.
    if (size > 0 && size + line.size() > static_cast<std::uint64_t>(maxBytes_)) {
        if (auto rotated = rotate(); !rotated) return rotated.error();
    }
    return append(line);
}

Status DiagnosticJournal::rotate() {
    for (std::int64_t n = copies_; n >= 1; --n) {
        auto target = journalFile(n);
        auto source = journalFile(n - 1);
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) return posixError(errno, "Cannot delete", target);
        if (::rename(source.c_str(), target.c_str()) != 0 && errno != ENOENT) {
            return posixError(errno, "Cannot rename", source);
        }
    }
    syncDirectory(directory_);
    return Ok{};
}

Result<DiagnosticJournal::Written> DiagnosticJournal::append(const std::string& line) {
    auto current = journalFile(0);
    if (!present(current)) {
        int created = ::open(current.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (created < 0) {
            int saved = errno;
            return Error::make(fileErrorDomain, writeUnknownCode, "Cannot create the diagnostic journal.",
                               {{Error::underlyingErrorKey, posixError(saved, "Cannot create", current)}});
        }
        ::fchmod(created, 0600);  // whatever the umask
        ::close(created);
        syncDirectory(directory_);
    }

    // Opened and closed for every record, so a crash can lose at most the record being written.
    int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return posixError(errno, "Cannot open", current);
    off_t start = ::lseek(fd, 0, SEEK_END);
    if (start < 0) {
        int saved = errno;
        ::close(fd);
        return posixError(saved, "Cannot seek in", current);
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            // No half line may stay behind to spoil the next one.
            if (::ftruncate(fd, start) == 0) ::fsync(fd);
            ::close(fd);
            return posixError(saved, "Cannot write", current);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return Written{fd, current};
}

Result<std::vector<Fields>> DiagnosticJournal::snapshot() {
    std::vector<Fields> records;
    std::optional<Error> failed;
    auto read = this->read([&](const Entry& entry) {
        if (failed) return;
        if (records.empty()) records.reserve(entry.total);
        if (auto fields = entry.fields()) {
            records.push_back(std::move(*fields));
        } else {
            failed = fields.error();
        }
    });
    if (!read) return read.error();
    if (failed) return *failed;
    return records;
}

std::string DiagnosticJournal::recordHash(const Fields& record) { return Sha256::hex(recordDigest(record)); }

Sha256::Digest DiagnosticJournal::recordDigest(const Fields& record) {
    return Sha256::digest(Json::compact(nlohmann::json(record)));
}

struct DiagnosticJournal::Opened {
    int fd;
    off_t size;
    dev_t device;
    ino_t inode;
    std::filesystem::path path;
};

// A file as one read hands it on: its remembered records and a last line not yet ended, or else
// (a file not worth remembering) its bytes, parsed as they are handed on.
struct DiagnosticJournal::Source {
    const FileIndex* index = nullptr;
    std::optional<Fields> tail;
    Sha256::Digest tailHash{};
    std::string bytes;
    std::size_t count = 0;
};

Status DiagnosticJournal::read(const EntryVisitor& each) {
    // Under the lock only the files are opened and measured: the reading and parsing that follow
    // would otherwise hold up every record for as long as they take. An open file keeps its bytes
    // through a rotation, and a record finished later lies beyond the measured size.
    std::vector<Opened> files;
    auto closeAll = [&files] {
        for (const auto& file : files) ::close(file.fd);
    };
    {
        std::lock_guard guard(lock_);
        for (std::int64_t n = copies_; n >= 0; --n) {
            auto path = journalFile(n);
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) continue;
                const int saved = errno;
                closeAll();
                return posixError(saved, "Cannot read", path);
            }
            struct stat st{};
            if (::fstat(fd, &st) != 0) {
                const int saved = errno;
                ::close(fd);
                closeAll();
                return posixError(saved, "Cannot read", path);
            }
            files.push_back({fd, st.st_size, st.st_dev, st.st_ino, std::move(path)});
        }
    }
    std::lock_guard indexing(indexLock_);
    // Every file is brought up to date first, so that each record can be handed on with the count
    // of them all.
    std::vector<FileIndex> kept;
    kept.reserve(files.size());  // the sources point into it
    std::vector<Source> sources;
    sources.reserve(files.size());
    std::size_t total = 0;
    for (const auto& file : files) {
        auto source = load(file, kept);
        if (!source) {
            closeAll();
            index_.clear();
            return source.error();
        }
        total += source->count;
        sources.push_back(std::move(*source));
    }
    // What a rotation pushed out is forgotten with it.
    index_.clear();

    std::size_t index = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto& source = sources[i];
        Entry entry;
        entry.journal_ = this;
        entry.total = total;
        entry.fd_ = files[i].fd;
        entry.path_ = &files[i].path;
        if (source.index) {
            for (const auto& record : source.index->records) {
                entry.index = index++;
                entry.digest_ = &record.hash;
                entry.offset_ = record.offset;
                entry.length_ = record.length;
                entry.stamp_ = record.stamp;
                each(entry);
            }
            if (source.tail) {
                entry.index = index++;
                entry.digest_ = &source.tailHash;
                entry.parsed_ = &*source.tail;
                each(entry);
            }
        } else {
            parseFile(source.bytes, [&](Fields&& record) {
                const auto digest = recordDigest(record);
                entry.index = index++;
                entry.digest_ = &digest;
                entry.parsed_ = &record;
                each(entry);
            });
            std::string().swap(source.bytes);
        }
    }
    closeAll();
    for (auto& file : kept) {
        if (indexable(file.covered, file.records.size())) index_.push_back(std::move(file));
    }
    return Ok{};
}

bool DiagnosticJournal::indexable(std::uint64_t bytes, std::size_t records) {
    // The journal's own records take well over a hundred bytes each. A file of many short lines is
    // someone else's, and its index could outgrow the file itself; it is read whole each time.
    return bytes <= UINT32_MAX && records * 64 <= bytes;
}

Result<DiagnosticJournal::Source> DiagnosticJournal::load(const Opened& file, std::vector<FileIndex>& kept) {
    auto known = std::find_if(index_.begin(), index_.end(), [&](const FileIndex& index) {
        return index.inode != 0 && index.device == file.device && index.inode == file.inode;
    });
    Source source;
    const auto size = static_cast<std::uint64_t>(file.size);
    if (known != index_.end() && size >= known->covered && size <= UINT32_MAX) {
        // The bytes seen before must still be there as they were.
        Sha256::Stream covered;
        bool same = true;
        for (std::uint64_t at = 0; at < known->covered && same;) {
            const auto upTo = std::min<std::uint64_t>(known->covered, at + 65536);
            auto bytes = readFile(file.fd, static_cast<off_t>(at), static_cast<off_t>(upTo), file.path);
            if (!bytes) return bytes.error();
            same = bytes->size() == upTo - at;
            covered.update(*bytes);
            at = upTo;
        }
        if (same && covered.digest() == known->digest) {
            auto tail = readFile(file.fd, static_cast<off_t>(known->covered), file.size, file.path);
            if (!tail) return tail.error();
            kept.push_back(std::move(*known));
            known->inode = 0;  // taken
            extend(kept.back(), covered, std::move(*tail), source);
            return source;
        }
    }
    auto bytes = readFile(file.fd, 0, file.size, file.path);
    if (!bytes) return bytes.error();
    const auto count = recordCount(*bytes);
    if (!indexable(bytes->size(), count)) {
        source.count = count;
        source.bytes = std::move(*bytes);
        return source;
    }
    auto& fresh = kept.emplace_back();
    fresh.device = file.device;
    fresh.inode = file.inode;
    fresh.records.reserve(count);
    Sha256::Stream covered;
    extend(kept.back(), covered, std::move(*bytes), source);
    return source;
}

void DiagnosticJournal::extend(FileIndex& index, Sha256::Stream& covered, std::string bytes, Source& into) const {
    // Only whole lines are remembered: one still being cut short may yet be finished.
    const auto lineFeed = bytes.rfind('\n');
    const std::size_t whole = lineFeed == std::string::npos ? 0 : lineFeed + 1;
    std::size_t start = 0;
    while (start < whole) {
        const std::size_t end = bytes.find('\n', start);
        std::string_view line(bytes.data() + start, end - start);
        const auto offset = index.covered + start;
        start = end + 1;
        if (line.empty()) continue;
        const double before = index.stamp;
        const auto record = parseLine(line, offset, index.stamp);
        index.records.push_back(
            {recordDigest(record), static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(line.size()), before});
    }
    covered.update(std::string_view(bytes.data(), whole));
    index.covered += whole;
    index.digest = covered.digest();
    into.index = &index;
    into.count = index.records.size();
    if (whole < bytes.size()) {
        double stamp = index.stamp;
        into.tail = parseLine(std::string_view(bytes).substr(whole), index.covered, stamp);
        into.tailHash = recordDigest(*into.tail);
        ++into.count;
    }
}

Result<Fields> DiagnosticJournal::Entry::fields() const {
    if (parsed_) return *parsed_;
    auto line = journal_->readFile(fd_, offset_, static_cast<off_t>(offset_) + length_, *path_);
    if (!line) return line.error();
    // Checked against its bytes a moment ago; only a file cut since can come up short.
    if (line->size() != length_) return posixError(EIO, "Cannot read", *path_);
    double stamp = stamp_;
    return journal_->parseLine(*line, offset_, stamp);
}

std::size_t DiagnosticJournal::recordCount(std::string_view bytes) {
    // One record for every line that is not empty, as `parseFile` makes them.
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) ++count;
        start = end + 1;
    }
    return count;
}

Result<std::string> DiagnosticJournal::readFile(int fd, off_t from, off_t size, const std::filesystem::path& path) const {
    std::string bytes(static_cast<std::size_t>(std::max<off_t>(size - from, 0)), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, from + static_cast<off_t>(got));
        if (n == 0) break;  // cut short since it was measured
        if (n < 0) {
            if (errno == EINTR) continue;
            return posixError(errno, "Cannot read", path);
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

void DiagnosticJournal::parseFile(std::string_view bytes, const std::function<void(Fields&&)>& into) const {
    double stamp = 0;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string_view line(bytes.data() + start, end - start);
        const std::size_t offset = start;
        start = end + 1;
        if (!line.empty()) into(parseLine(line, offset, stamp));
    }
}

Fields DiagnosticJournal::parseLine(std::string_view line, std::size_t offset, double& stamp) const {
    // What stands in for a bad line must be the same record on every read, or the upload would
    // send it again each time: it is known by the line's place in its file (rotation renames whole
    // files) and its bytes, and dated by the last good record before it.
    std::optional<Fields> good;
    std::int64_t code = unexpectedShapeCode;
    if (Fields plain; readPlainRecord(line, plain)) {
        good = std::move(plain);
    } else if (auto value = Json::parse(line); !value) {
        code = unparsableLineCode;
    } else if (value->is_object()) {
        Fields fields;
        bool strings = true;
        for (const auto& [key, item] : value->items()) {
            if (!item.is_string()) {
                strings = false;
                break;
            }
            fields.emplace(key, item.get<std::string>());
        }
        if (strings) good = std::move(fields);
    }
    if (!good) return unreadableRecord(code, Iso8601::format(stamp), offset, line);
    if (auto found = good->find("timestamp"); found != good->end()) {
        if (auto time = Iso8601::parse(found->second)) stamp = std::floor(*time);
    }
    return DiagnosticEvidence::sanitized(std::move(*good));
}

Fields DiagnosticJournal::unreadableRecord(std::int64_t code, const std::string& timestamp, std::size_t offset,
                                          std::string_view line) const {
    return {{"event", "journal_record_unreadable"},
            {"session", "journal"},
            {"version", version_},
            {"timestamp", timestamp},
            {"code", std::to_string(code)},
            {"stage", "line at byte " + std::to_string(offset) + ", sha256 " + Sha256::hex(line).substr(0, 16)}};
}

}  // namespace lumeno
