#include "TerminalAlerts.h"

namespace lumeno {

int TerminalAlerts::runModal(const Alert& alert) {
    out_ << alert.message << "\n";
    if (!alert.informativeText.empty()) out_ << alert.informativeText << "\n";
    if (alert.buttons.empty()) {
        out_.flush();
        return -1;
    }
    out_ << "→ " << alert.buttons.front() << std::endl;
    return 0;
}

}  // namespace lumeno
