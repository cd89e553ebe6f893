#pragma once

#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "HttpReply.h"

namespace lumeno {

// A scripted answer for the next request(s) on one path.
struct ScriptedAnswer {
    std::string path;                   // exact path, without the query
    std::optional<std::string> method;  // any method when absent
    std::optional<unsigned> status;     // absent: answer normally, after the delay
    std::string body;                   // sent as it is: "", "[]", "null", anything
    std::string contentType = "application/json";
    unsigned delayMs = 0;
    int remaining = 1;
};

// The misbehaviour switched on through the control interface. Owned by the service's thread.
class FaultPlan {
public:
    // Adds one script from its control body; the error reply when the body is unusable.
    std::optional<HttpReply> addScript(const nlohmann::json& body);
    // The next script matching the request, counted as used.
    std::optional<ScriptedAnswer> takeScript(const std::string& method, const std::string& path);

    // Live sockets.
    unsigned readyDelayMs = 0;
    bool stallReads = false;                 // stop reading from live sockets (pings go unanswered)
    bool replaceBusyStream = false;          // a second socket replaces the first instead of "stream_busy"
    std::optional<nlohmann::json> nextSocketError;  // sent instead of "ready" on the next socket

    void reset();
    nlohmann::json snapshot() const;

private:
    std::deque<ScriptedAnswer> scripts_;
};

}  // namespace lumeno
