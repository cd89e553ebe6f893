#pragma once

#include <functional>
#include <optional>

#include "Error.h"

namespace lumeno {

// Runs `block`; an `AudioPlatformException` thrown inside becomes the "LumenoAudio" code 1 error.
// Any other exception passes through untouched.
std::optional<Error> LUAudioPerform(const std::function<void()>& block);

}  // namespace lumeno
