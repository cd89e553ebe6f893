/*
 * Keeps the open sockets in the order they were added and finds one by walking the list.
 */
#include "LiveHub.h"

#include <algorithm>

#include "LiveSession.h"

namespace lumeno {

void LiveHub::add(const std::shared_ptr<LiveSession>& session) {
    sessions_.push_back(session);
}

void LiveHub::remove(const LiveSession* session) {
    std::erase_if(sessions_, [session](const auto& open) { return open.get() == session; });
}

std::shared_ptr<LiveSession> LiveHub::holder(const std::string& connectionId) const {
    for (const auto& session : sessions_) {
        if (session->holdsStream() && session->connectionId() == connectionId) return session;
    }
    return nullptr;
}

std::vector<std::shared_ptr<LiveSession>> LiveHub::sessions() const {
    // The caller gets a copy, so dropping sessions while walking it leaves its loop intact.
    return sessions_;
}

}  // namespace lumeno
