// The user's settings file: whatever it holds, reading a setting never crashes, and a file that is
// not an object is set aside (kept) rather than lost when the next change is saved.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FileUserDefaults.h"

using namespace lumeno;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path path = [] {
        std::string pattern = (fs::temp_directory_path() / "lumeno-settings-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    const fs::path file = folder() / "defaults.json";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    FileUserDefaults defaults(file);
    for (const char* key : {"listeningEnabled", "audioRecoveryEnabled", "updateActivation", "deviceName"}) {
        (void)defaults.value(key);
    }
    defaults.setValue("listeningEnabled", true);
    FileUserDefaults reread(file);
    auto saved = reread.value("listeningEnabled");
    if (!saved || *saved != true) __builtin_trap();
    return 0;
}
