#pragma once

#include <ostream>

#include "System/Alerts.h"

namespace lumeno {

// Alerts for the headless application: printed, and answered with the default (first) button.
class TerminalAlerts final : public Alerts {
public:
    explicit TerminalAlerts(std::ostream& out) : out_(out) {}
    int runModal(const Alert& alert) override;
    void activateIgnoringOtherApps() override {}

private:
    std::ostream& out_;
};

}  // namespace lumeno
