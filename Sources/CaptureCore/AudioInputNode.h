#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "AudioBuffer.h"
#include "MicrophoneDeviceAccess.h"

namespace lumeno {

// Receives every microphone buffer on the platform's audio thread.
using AudioTapBlock = std::function<void(const AudioBuffer& buffer)>;

// The engine's microphone input. Platform faults in the middle of a call (a tap installed twice, a
// bus that does not exist) are thrown as `AudioPlatformException`; callers run these calls inside
// `LUAudioPerform`.
class AudioInputNode {
public:
    virtual ~AudioInputNode() = default;

    // The device layer behind this node, for `MicrophoneInput::prepare`. Valid while the node lives.
    virtual std::unique_ptr<MicrophoneDeviceAccess> deviceAccess() = 0;

    // The bound device's own format, and the format the tap delivers (bus 0 is the only bus).
    virtual AudioFormat inputFormat(std::uint32_t bus) const = 0;
    virtual AudioFormat outputFormat(std::uint32_t bus) const = 0;

    // `bufferSize` in frames is a wish; buffers come in the node's output format. One tap per bus.
    virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize, AudioTapBlock block) = 0;
    // Once it returns, the block is not running and will not run again. Harmless without a tap.
    virtual void removeTap(std::uint32_t bus) = 0;
};

}  // namespace lumeno
