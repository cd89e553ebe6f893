#include "LiveHub.h"

#include <algorithm>

#include "LiveSession.h"

namespace lumeno {

void LiveHub::add(const std::shared_ptr<LiveSession>& session) {
    std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
    sessions_.push_back(session);
}

void LiveHub::remove(const LiveSession* session) {
    std::erase_if(sessions_, [session](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong.get() == session;
    });
}

std::shared_ptr<LiveSession> LiveHub::holder(const std::string& connectionId) const {
    for (const auto& weak : sessions_) {
        auto session = weak.lock();
        if (session && session->holdsStream() && session->connectionId() == connectionId) return session;
    }
    return nullptr;
}

std::vector<std::shared_ptr<LiveSession>> LiveHub::sessions() const {
    std::vector<std::shared_ptr<LiveSession>> open;
    for (const auto& weak : sessions_) {
        if (auto session = weak.lock()) open.push_back(session);
    }
    return open;
}

}  // namespace lumeno
