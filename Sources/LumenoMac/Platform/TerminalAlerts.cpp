#include "Platform/TerminalAlerts.h"

#include "Platform/HeadlessFrontEnd.h"

namespace lumeno {

int TerminalAlerts::runModal(const Alert& alert) {
    // The texts may carry the service's words.
    out_ << HeadlessFrontEnd::printable(alert.message, true) << "\n";
    if (!alert.informativeText.empty()) out_ << HeadlessFrontEnd::printable(alert.informativeText, true) << "\n";
    if (alert.buttons.empty()) {
        out_.flush();
        return -1;
    }
    out_ << "→ " << HeadlessFrontEnd::printable(alert.buttons.front()) << std::endl;
    return 0;
}

}  // namespace lumeno
