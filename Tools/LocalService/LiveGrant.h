#pragma once

#include <string>

namespace lumeno {

// What an admitted live socket streams for: the device, its lease connection and its capture.
struct LiveGrant {
    std::string fingerprint;   // SHA-256 of the device token
    std::string connectionId;  // "X-Lumeno-Connection"
    std::string captureId;     // "X-Lumeno-Capture-ID"
    std::string captureMode;   // "X-Lumeno-Capture-Mode"
};

}  // namespace lumeno
