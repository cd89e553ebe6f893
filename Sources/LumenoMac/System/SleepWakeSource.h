#pragma once

// A seam: Platform/LogindSleepWakeSource in the application, FakeSleepWake (Controller/ControllerFakes) in
// tests.

#include <functional>

namespace lumeno {

// About-to-sleep and woke-up events of the computer, delivered on the main queue. A source that
// can delay sleep holds it until `willSleep` has returned.
class SleepWakeSource {
public:
    virtual ~SleepWakeSource() = default;
    virtual void start(std::function<void()> willSleep, std::function<void()> didWake) = 0;
};

}  // namespace lumeno
