#pragma once

// A seam: Platform/UnixAudioRecoveryConnection talks to the helper in the application; the audio-recovery
// tests script it (FakeConnection, ScriptedConnection).

#include <functional>
#include <string>

#include "Error.h"

namespace lumeno {

// One authenticated connection to the helper daemon, carrying one restart request. Events may come
// on any thread; after invalidate() none are delivered.
class AudioRecoveryConnection {
public:
    struct Handlers {
        // The daemon's reply.
        std::function<void(bool ok, const std::string& message)> reply;
        // The request could not be made (no daemon, or a daemon that is not the installed root helper).
        std::function<void(const Error& error)> failed;
        // The daemon answered with something that is not a reply.
        std::function<void()> invalidReply;
        // The daemon closed the connection before replying.
        std::function<void()> interrupted;
        // The connection broke.
        std::function<void()> invalidated;
    };

    virtual ~AudioRecoveryConnection() = default;
    // Connects, checks the daemon and sends the request.
    virtual void start(Handlers handlers) = 0;
    virtual void invalidate() = 0;
};

}  // namespace lumeno
