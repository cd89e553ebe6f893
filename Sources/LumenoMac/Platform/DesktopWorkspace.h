#pragma once

#include <ostream>

#include "System/Workspace.h"

namespace lumeno {

// Opens pages and folders with the desktop's default handler (xdg-open). In a terminal the target is
// printed as well; without a display nothing is launched, so that no text-mode browser takes over
// the terminal.
class DesktopWorkspace final : public Workspace {
public:
    explicit DesktopWorkspace(std::ostream* terminal = nullptr) : terminal_(terminal) {}
    void openURL(const std::string& url) override;
    void openFolder(const std::string& path) override;

    static bool hasDisplay();

private:
    void open(const std::string& target, const char* what);

    std::ostream* terminal_;
};

}  // namespace lumeno
