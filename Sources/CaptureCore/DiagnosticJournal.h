#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "DiagnosticEvidence.h"
#include "Result.h"
#include "Sha256.h"

namespace lumeno {

// The application's local, append-only record of diagnostic events: one JSON object per line in a
// few rotating files, and a session marker that reveals an unclean exit of the previous run.
// Every record is sanitized on the way in and again on the way out. `record`, `snapshot` and `read` may
// be called from any thread.
class DiagnosticJournal {
public:
    static constexpr std::int64_t defaultMaxBytes = 524288;
    static constexpr std::int64_t defaultCopies = 4;
    static constexpr std::size_t eventNameLimit = 80;

    static constexpr const char* currentFileName = "events.jsonl";
    static constexpr const char* markerFileName = "active-session.json";

    // Codes a read-back record carries for a line it could not use.
    static constexpr std::int64_t unparsableLineCode = 3840;
    static constexpr std::int64_t unexpectedShapeCode = 4864;

    // Errors of the journal's own making.
    static constexpr const char* fileErrorDomain = "NSCocoaErrorDomain";
    static constexpr std::int64_t writeUnknownCode = 512;
    static constexpr std::int64_t invalidFileNameCode = 514;

    // "Library/Logs/Lumeno" under the user's home folder (HOME, else the password database).
    static Result<std::filesystem::path> defaultDirectory();

    // Fails when `maxBytes` or `copies` is below 1 (before touching the disk) or when `directory`
    // cannot be created. Creates no journal file. `clock` gives the records' wall-clock time and
    // must outlive the journal.
    static Result<std::unique_ptr<DiagnosticJournal>> create(std::filesystem::path directory, std::string version,
                                                             std::int64_t maxBytes, std::int64_t copies,
                                                             const Clock& clock);

    DiagnosticJournal(const DiagnosticJournal&) = delete;
    DiagnosticJournal& operator=(const DiagnosticJournal&) = delete;

    // At start: reports an unclean exit of the previous run, writes this run's marker, records
    // "process_started".
    Status begin();
    // Appends one record, written through to stable storage before it returns.
    Status record(const std::string& event, const Fields& fields = {});
    // At orderly termination: records "process_exiting" and removes the marker.
    Status end();
    // Every record of every journal file, oldest first, sanitized again.
    Result<std::vector<Fields>> snapshot();

    // One of those records as `read` hands it on: its place, the number of them all and its hash at
    // once; its fields, which take reading and parsing, only when asked for.
    class Entry {
    public:
        std::size_t index = 0;
        std::size_t total = 0;
        // `recordHash` of the fields, and the digest it writes out.
        std::string hash() const { return Sha256::hex(*digest_); }
        const Sha256::Digest& digest() const { return *digest_; }
        Result<Fields> fields() const;

    private:
        friend class DiagnosticJournal;
        const DiagnosticJournal* journal_ = nullptr;
        const Sha256::Digest* digest_ = nullptr;
        // Made already, or else read again from its file.
        const Fields* parsed_ = nullptr;
        int fd_ = -1;
        const std::filesystem::path* path_ = nullptr;
        std::uint32_t offset_ = 0;
        std::uint32_t length_ = 0;
        double stamp_ = 0;
    };
    // The records one at a time, so that a reader keeps only what it needs of them. The hashes of
    // whole lines are remembered between reads, per file and checked against its bytes, so that a
    // read parses only what was added since the last one. `each` must not read the journal itself.
    using EntryVisitor = std::function<void(const Entry& entry)>;
    Status read(const EntryVisitor& each);

    // 64 lower-case hex digits of SHA-256 over the record's compact, sorted-key JSON (a journal line
    // without its line feed). The same record gives the same hash in every run.
    static std::string recordHash(const Fields& record);

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& sessionID() const { return sessionID_; }
    const std::string& version() const { return version_; }
    // Rotated file `n` (1 is the most recent); 0 is the current file.
    std::filesystem::path journalFile(std::int64_t n) const;

private:
    DiagnosticJournal(std::filesystem::path directory, std::string version, std::int64_t maxBytes,
                      std::int64_t copies, const Clock& clock);

    // A record written under the lock, its file still open to be flushed after it.
    struct Written {
        int fd;
        std::filesystem::path path;
    };
    Result<Written> recordLocked(const std::string& event, const Fields& fields);
    Status rotate();
    Result<Written> append(const std::string& line);
    Result<std::string> readFile(int fd, off_t from, off_t size, const std::filesystem::path& path) const;
    static std::size_t recordCount(std::string_view bytes);
    void parseFile(std::string_view bytes, const std::function<void(Fields&&)>& into) const;
    // One line at `offset` of its file; `stamp` is the time of the last good record before it, and
    // follows this one.
    Fields parseLine(std::string_view line, std::size_t offset, double& stamp) const;
    static Sha256::Digest recordDigest(const Fields& record);

    // What a read remembers of a file: the hash and place of each record of its whole lines.
    struct Indexed {
        Sha256::Digest hash;
        std::uint32_t offset;
        std::uint32_t length;
        double stamp;  // for an unreadable line's stand-in
    };
    struct FileIndex {
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t covered = 0;  // up to the last line feed
        Sha256::Digest digest{};    // of the covered bytes
        double stamp = 0;
        std::vector<Indexed> records;
    };
    struct Opened;
    struct Source;
    Result<Source> load(const Opened& file, std::vector<FileIndex>& kept);
    void extend(FileIndex& index, Sha256::Stream& covered, std::string bytes, Source& into) const;
    static bool indexable(std::uint64_t bytes, std::size_t records);
    Fields unreadableRecord(std::int64_t code, const std::string& timestamp, std::size_t offset,
                            std::string_view line) const;

    const std::filesystem::path directory_;
    std::mutex lock_;
    const std::int64_t maxBytes_;
    const std::int64_t copies_;
    const std::string sessionID_;
    const std::string version_;
    std::uint64_t sequence_ = 0;
    // Taken for a whole read, after `lock_` is let go.
    std::mutex indexLock_;
    std::vector<FileIndex> index_;
    const Clock& clock_;
};

}  // namespace lumeno
