// Crash report files (a JSON header line, a line feed, a JSON body): whatever the file holds, the
// record that comes out is sanitized (allow-listed keys, each within its limit).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "DiagnosticEvidence.h"
#include "Text.h"

using namespace lumeno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto record = DiagnosticEvidence::crash(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record || !*record) return 0;
    for (const auto& [key, value] : **record) {
        if (!DiagnosticEvidence::fields.contains(key)) __builtin_trap();
        if (Text::length(value) > DiagnosticEvidence::limit(key)) __builtin_trap();
    }
    return 0;
}
