#pragma once

#include <cstdint>

#include "MicrophoneFormat.h"
#include "Result.h"

namespace lumeno {

// How microphone selection reaches the platform's device layer; `MicrophoneInput::prepare` runs
// unchanged against the real one and against test doubles.
class MicrophoneDeviceAccess {
public:
    // Domain of the audio platform's own status codes (the code is the platform status).
    static constexpr const char* statusDomain = "NSOSStatusErrorDomain";

    virtual ~MicrophoneDeviceAccess() = default;

    // The system's current default input device; 0 means there is none.
    virtual Result<std::uint32_t> defaultInputDevice() = 0;
    // Makes the audio input use device `id`.
    virtual Status bindInputDevice(std::uint32_t id) = 0;
    // What the input delivers now.
    virtual MicrophoneFormat inputFormat() = 0;
};

}  // namespace lumeno
