#pragma once

// A seam: Platform/DesktopWorkspace in the application, FakeWorkspace (Controller/ControllerFakes) in tests.

#include <string>

namespace lumeno {

// Opens pages in the default browser and folders in the file manager. Whatever the desktop shows
// for a target that does not exist is left to it.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual void openURL(const std::string& url) = 0;
    virtual void openFolder(const std::string& path) = 0;
};

}  // namespace lumeno
