#pragma once

// A seam: this class itself in the application (it always grants), FakePermission (Controller/ControllerFakes)
// in tests.

#include <functional>

namespace lumeno {

// The platform's microphone permission. Linux desktops have none, so the default grants it.
class MicrophonePermission {
public:
    virtual ~MicrophonePermission() = default;
    virtual bool granted() const { return true; }
    // Asks the user when the platform has a prompt; the answer may come on any thread.
    virtual void request(std::function<void(bool)> answer) { answer(granted()); }
};

}  // namespace lumeno
