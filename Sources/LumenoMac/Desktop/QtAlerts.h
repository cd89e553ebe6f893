#pragma once

#include <vector>

#include "System/Alerts.h"

class QAbstractButton;
class QMessageBox;

namespace lumeno {

// The controller's alerts as desktop message boxes. The texts are shown as plain text, so that a
// message carrying a service's words cannot turn into markup or links. Main thread only.
class QtAlerts final : public Alerts {
public:
    int runModal(const Alert& alert) override;
    // The next alert is raised above other applications' windows.
    void activateIgnoringOtherApps() override { activateNext_ = true; }

    // The box for `alert`, not yet shown, the first button the default one. Answers the buttons in
    // the alert's order (the desktop's button layout may place them differently).
    static std::vector<QAbstractButton*> build(QMessageBox& box, const Alert& alert);
    // The index of the button that ended the box, or -1.
    static int answer(const QMessageBox& box, const std::vector<QAbstractButton*>& buttons);

private:
    bool activateNext_ = false;
};

}  // namespace lumeno
