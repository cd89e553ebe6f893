// The update manifest the service publishes (/client-version.json).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Updates/AutoUpdater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)lumeno::AutoUpdater::decode(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
