#pragma once

#include "MicrophoneDeviceAccess.h"

namespace lumeno {

class PulseAudioInputNode;

// The default-input device layer on PulseAudio. Device identifiers are source indexes + 1, so that
// 0 can mean "no default microphone" while PulseAudio's source 0 stays usable.
class SystemMicrophoneDevice final : public MicrophoneDeviceAccess {
public:
    explicit SystemMicrophoneDevice(PulseAudioInputNode& node) : node_(node) {}

    Result<std::uint32_t> defaultInputDevice() override;
    Status bindInputDevice(std::uint32_t id) override;
    MicrophoneFormat inputFormat() override;

private:
    PulseAudioInputNode& node_;
};

}  // namespace lumeno
