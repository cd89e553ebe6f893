#pragma once

#include <memory>
#include <string>
#include <vector>

namespace lumeno {

class LiveSession;

// The open live sockets, so that one connection streams on one socket and faults reach them all.
class LiveHub {
public:
    void add(const std::shared_ptr<LiveSession>& session);
    void remove(const LiveSession* session);
    // The socket that currently streams for `connectionId`, if any.
    std::shared_ptr<LiveSession> holder(const std::string& connectionId) const;
    std::vector<std::shared_ptr<LiveSession>> sessions() const;

private:
    std::vector<std::weak_ptr<LiveSession>> sessions_;
};

}  // namespace lumeno
