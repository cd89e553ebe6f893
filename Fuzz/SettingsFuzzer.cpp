// The user's settings file: whatever it holds, reading a setting never crashes, and a file that is
// not an object is set aside (kept) rather than lost when the next change is saved.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/FileUserDefaults.h"
#include "ScratchFolder.h"

using namespace lumeno;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& folder = scratchFolder("lumeno-settings-fuzz");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / "defaults.json";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    FileUserDefaults defaults(file);
    for (const char* key : {"listeningEnabled", "audioRecoveryEnabled", "updateActivation", "deviceName"}) {
        (void)defaults.value(key);
    }
    defaults.setValue("listeningEnabled", true);
    // A file that was not an object is kept beside, byte for byte.
    const fs::path aside = folder / "defaults.json.unreadable";
    if (fs::exists(aside)) {
        std::ifstream in(aside, std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (kept != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
    }
    FileUserDefaults reread(file);
    auto saved = reread.value("listeningEnabled");
    if (!saved || *saved != true) __builtin_trap();
    return 0;
}
