#pragma once

#include <functional>

#include "DiagnosticEvidence.h"
#include "MicrophoneDeviceAccess.h"
#include "MicrophoneFormat.h"
#include "Result.h"

namespace lumeno {

// Selects the system's default input for capture.
namespace MicrophoneInput {

// Binds `device` to the default input and checks that it delivers a usable format. `evidence`
// receives "input_device", "sample_rate" and "channels" once the format is known, usable or not.
Result<MicrophoneFormat> prepare(MicrophoneDeviceAccess& device, const std::function<void(const Fields&)>& evidence);

}  // namespace MicrophoneInput

}  // namespace lumeno
