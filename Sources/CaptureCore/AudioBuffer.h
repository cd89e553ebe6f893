#pragma once

#include <cstddef>

#include "AudioFormat.h"

namespace lumeno {

// One buffer as the platform delivers it. `data` holds `frameLength` interleaved frames in `format`
// and is valid only while the call it was handed to runs.
struct AudioBuffer {
    AudioFormat format;
    const void* data = nullptr;
    std::size_t frameLength = 0;
};

}  // namespace lumeno
