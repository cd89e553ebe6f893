#pragma once

namespace lumeno {

// Watches the system's default input device.
class DefaultInputObserver {
public:
    virtual ~DefaultInputObserver() = default;
    // Removes the listener; idempotent. Once it returns, `changed` is not called again.
    virtual void stop() = 0;
};

}  // namespace lumeno
