#pragma once

// A seam: Desktop/QtAlerts in the tray, Platform/TerminalAlerts headless, FakeAlerts
// (Controller/ControllerFakes) in tests.

#include <string>
#include <vector>

namespace lumeno {

struct Alert {
    std::string message;
    std::string informativeText;
    // The first button is the default one.
    std::vector<std::string> buttons;
};

// Modal alerts and bringing the application to the front.
class Alerts {
public:
    virtual ~Alerts() = default;
    // Shows `alert` and waits for an answer: the index of the chosen button, or -1 when it was
    // dismissed without one.
    virtual int runModal(const Alert& alert) = 0;
    virtual void activateIgnoringOtherApps() = 0;
};

}  // namespace lumeno
