// Journal files as snapshot() reads them back: any bytes in the current file (a torn write, a disk
// error, an edited file) give records that are sanitized again, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Clock.h"
#include "DiagnosticEvidence.h"
#include "DiagnosticJournal.h"
#include "ScratchFolder.h"
#include "Text.h"

using namespace lumeno;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& folder = scratchFolder("lumeno-journal-fuzz");
    auto journal = DiagnosticJournal::create(folder, "1.6.1", DiagnosticJournal::defaultMaxBytes,
                                             DiagnosticJournal::defaultCopies, SystemClock::shared());
    if (!journal) std::abort();
    {
        std::ofstream file((*journal)->journalFile(0), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto records = (*journal)->snapshot();
    if (records) {
        for (const auto& record : *records) {
            for (const auto& [key, value] : record) {
                if (!DiagnosticEvidence::fields.contains(key)) __builtin_trap();
                if (Text::length(value) > DiagnosticEvidence::limit(key)) __builtin_trap();
            }
        }
    }
    fs::remove((*journal)->journalFile(0));
    return 0;
}
