#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Result.h"

namespace lumeno {

// Remembers which backend revision the current connection was made to and decides, once per connection,
// whether a newly reported revision calls for a handoff.
class BackendHandoff {
public:
    static constexpr const char* errorDomain = "Lumeno";
    static constexpr std::int64_t invalidRevisionCode = 3;
    static constexpr const char* invalidRevisionMessage = "Invalid backend revision in capture response.";

    BackendHandoff() = default;

    // The "backend_revision" of a capture response: absent when missing or null; an error unless it is
    // exactly 40 lowercase hexadecimal characters.
    static Result<std::optional<std::string>> revision(const nlohmann::json& response);

    void connected(std::optional<std::string> revision, double at);
    // True when the session must hand off to a new backend now.
    bool observe(const std::optional<std::string>& revision, double requestStarted);

    const std::optional<std::string>& currentRevision() const { return currentRevision_; }
    const std::optional<std::string>& pendingRevision() const { return pendingRevision_; }

private:
    std::optional<std::string> currentRevision_;
    std::optional<std::string> pendingRevision_;
    double connectedAt_ = 0;
};

}  // namespace lumeno
