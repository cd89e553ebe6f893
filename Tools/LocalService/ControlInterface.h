#pragma once

#include "HttpReply.h"
#include "HttpRequest.h"
#include "ServiceContext.h"

namespace lumeno {

// The control interface under "/control/", for tests and the demo. Every request must carry the
// header "X-Lumeno-Control-Token" with the control secret of this run.
//
//   GET  /control/state                     feed, revision, tokens, leases, live sockets, faults
//   POST /control/feed        {"enabled": bool, "status": 403|409}     switch the feed off and on
//   POST /control/revoke      {"token": "lu_capture_…"} or {"all": true}, "status": 401|410|422
//   POST /control/deploy      {"revision": "…" | null}  (absent: a fresh revision)
//   POST /control/approve     {"connection_id": "…"}    approve a device connection without the page
//   POST /control/live/drop                             close every live socket abruptly
//   POST /control/live/stall  {"enabled": bool}         stop (or resume) reading from live sockets
//   POST /control/live/ready-delay {"ms": n}            delay "ready" on new sockets
//   POST /control/live/error  {"code", "message"?, "connection_id"?, "when": "now"|"next"}
//   POST /control/live/busy   {"replace": bool}         a second socket replaces the first
//   POST /control/refuse      {"ms": n}                 refuse new connections for a time
//   POST /control/script      {"path", "method"?, "status"?, "body"?|"json"?, "content_type"?,
//                              "delay_ms"?, "count"?}   script the next answer(s) on a path
//   POST /control/update      {"version", "archive_path", "notarized"?}  publish an update
//   POST /control/reset                                 every fault off, feed on
//   GET  /control/captures, GET /control/captures/<capture id>   what each capture received
class ControlInterface {
public:
    explicit ControlInterface(ServiceContext& context);

    HttpReply handle(const HttpRequest& request);

private:
    HttpReply state() const;
    HttpReply post(const std::string& action, const nlohmann::json& body);
    HttpReply publishUpdate(const nlohmann::json& body);

    ServiceContext& context_;
};

}  // namespace lumeno
