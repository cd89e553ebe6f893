/*
 * Forwards each device request to `node_` and rewords only a failed default lookup.
 */
#include "SystemMicrophoneDevice.h"

#include "PlatformWords.h"

#include "PulseAudioInputNode.h"

namespace lumeno {

Result<std::uint32_t> SystemMicrophoneDevice::defaultInputDevice() {
    auto id = node_.defaultSource();
    if (!id) {
        // The node's code survives in the new error and its text. An id of 0 is no failure here
        // and is returned as it came.
        auto status = id.error().code();
        return Error::make(statusDomain, status,
                           std::string("Could not read ") + PlatformWords::theSystem + "'s default microphone (" +
                               std::to_string(status) + ").");
    }
    return id;
}

Status SystemMicrophoneDevice::bindInputDevice(std::uint32_t id) { return node_.bind(id); }

MicrophoneFormat SystemMicrophoneDevice::inputFormat() { return node_.boundFormat(); }

}  // namespace lumeno
