// Journal files as snapshot() reads them back: any bytes in the current file (a torn write, a disk
// error, an edited file) give records that are sanitized again, never a crash; and a read after the
// file grew or was written over gives what a first read gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "DiagnosticEvidence.h"
#include "DiagnosticJournal.h"
#include "ScratchFolder.h"
#include "Text.h"

using namespace lumeno;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size, std::ios::openmode mode) {
    std::ofstream file(path, std::ios::binary | mode);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<std::pair<std::string, Fields>> readAll(DiagnosticJournal& journal) {
    std::vector<std::pair<std::string, Fields>> entries;
    auto read = journal.read([&](const DiagnosticJournal::Entry& entry) {
        auto fields = entry.fields();
        if (!fields || entry.index != entries.size()) __builtin_trap();
        entries.emplace_back(entry.hash(), std::move(*fields));
    });
    if (!read) entries.clear();
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& folder = scratchFolder("lumeno-journal-fuzz");
    auto journal = DiagnosticJournal::create(folder, "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                             DiagnosticJournal::defaultCopies, SystemClock::shared());
    if (!journal) std::abort();
    writeFile((*journal)->journalFile(0), data, size, std::ios::trunc);
    auto records = (*journal)->snapshot();
    if (records) {
        for (const auto& record : *records) {
            for (const auto& [key, value] : record) {
                if (!DiagnosticEvidence::fields.contains(key)) __builtin_trap();
                if (Text::length(value) > DiagnosticEvidence::limit(key)) __builtin_trap();
            }
        }
    }
    // Then a read of part of the bytes, and the rest appended or written over the file (the first byte
    // says which and where): the next read starts from what the first remembered, and must give what
    // a journal reading the file for the first time gives.
    if (size > 1) {
        const std::size_t split = 1 + (data[0] >> 1) * (size - 1) / 128;
        writeFile((*journal)->journalFile(0), data + 1, split - 1, std::ios::trunc);
        (void)readAll(**journal);
        if (data[0] & 1) {
            writeFile((*journal)->journalFile(0), data + split, size - split, std::ios::app);
        } else {
            std::fstream file((*journal)->journalFile(0), std::ios::binary | std::ios::in | std::ios::out);
            file.write(reinterpret_cast<const char*>(data + split), static_cast<std::streamsize>(size - split));
        }
        auto fresh = DiagnosticJournal::create(folder, "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                               DiagnosticJournal::defaultCopies, SystemClock::shared());
        if (!fresh) std::abort();
        const auto again = readAll(**journal);
        if (again != readAll(**fresh)) __builtin_trap();
        for (const auto& [hash, fields] : again) {
            if (hash != DiagnosticJournal::recordHash(fields)) __builtin_trap();
        }
    }
    fs::remove((*journal)->journalFile(0));
    return 0;
}
