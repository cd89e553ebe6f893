#pragma once

#include <memory>
#include <string>
#include <vector>

namespace lumeno {

class LiveSession;

// The open live sockets, so that one connection streams on one socket and faults reach them all.
// It owns them while they are open: a socket that nobody reads from (a stalled one) has no pending
// operation to keep it alive.
class LiveHub {
public:
    void add(const std::shared_ptr<LiveSession>& session);
    void remove(const LiveSession* session);
    // The socket that currently streams for `connectionId`, if any.
    std::shared_ptr<LiveSession> holder(const std::string& connectionId) const;
    std::vector<std::shared_ptr<LiveSession>> sessions() const;

private:
    std::vector<std::shared_ptr<LiveSession>> sessions_;
};

}  // namespace lumeno
