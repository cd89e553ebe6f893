#pragma once

#include <functional>
#include <memory>

#include "AudioEngine.h"
#include "DefaultInputObserver.h"
#include "Result.h"
#include "SerialQueue.h"

namespace lumeno {

// The platform audio layer as the capture session needs it: real on the device, fake in tests.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // A new, unconfigured engine.
    virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
    // Calls `changed` on `queue` once per change of the default input device.
    virtual Result<std::unique_ptr<DefaultInputObserver>> observeDefaultInput(SerialQueueRef queue,
                                                                               std::function<void()> changed) = 0;
};

}  // namespace lumeno
