#pragma once

// A seam: Platform/SystemctlServiceManager for the audio-recovery helper and Platform/XdgAutostart for the
// login item in the application; FakeServiceManager in the audio-recovery tests.

#include "Result.h"

namespace lumeno {

// The registration of the audio-recovery helper with the system's service manager.
class ServiceManager {
public:
    enum class Registration {
        notRegistered = 0,
        enabled = 1,
        // Installed, but not yet switched on by an administrator.
        requiresApproval = 2,
        notFound = 3,
    };

    virtual ~ServiceManager() = default;

    virtual Registration status() = 0;
    // Switches the helper on; asks for an administrator where needed, so it may wait for a person.
    virtual Status registerService() = 0;
    // Switches the helper off; may ask for an administrator too.
    virtual Status unregisterService() = 0;
};

}  // namespace lumeno
