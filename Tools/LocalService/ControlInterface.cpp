/*
 * Answers the HTTP requests that steer and inspect the running service. handle checks the control
 * token, answers GET requests from the current state and capture records, and parses the body of a
 * POST before passing it to post. There the action's name selects a branch that checks its members
 * and then changes the shared ServiceContext: the stored state, the fault settings, the open live
 * sessions or the listener. The update action instead publishes an archive and its manifest as
 * files.
 */
#include "ControlInterface.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AtomicFile.h"
#include "FaultPlan.h"
#include "Json.h"
#include "Listener.h"
#include "LiveHub.h"
#include "LiveSession.h"
#include "Router.h"
#include "ServiceRecorder.h"
#include "ServiceState.h"
#include "Sha256.h"

namespace lumeno {

namespace {

HttpReply invalid(const std::string& message) {
    return HttpReply::error(400, message, "invalid_request");
}

HttpReply ok(nlohmann::json extra = nlohmann::json::object()) {
    extra["ok"] = true;
    return HttpReply::json(200, extra);
}

// Here valid tells a bad value from an absent one, and callers must check it before using the
// result. With 403 and 409 allowed and 409 as fallback, no member gives 409, 403 gives 403, and
// 410 or the string "403" gives nothing with valid false.
std::optional<unsigned> statusMember(const nlohmann::json& body, std::initializer_list<unsigned> allowed,
                                     unsigned fallback, bool& valid) {
    valid = true;
    if (!body.contains("status")) return fallback;
    const auto& value = body["status"];
    if (value.is_number_unsigned()) {
        for (auto status : allowed) {
            if (value.get<unsigned>() == status) return status;
        }
    }
    valid = false;
    return std::nullopt;
}

// Accepts 1 to 32 ASCII letters, digits, dots and hyphens with no dot in front: "1.6.2" passes,
// ".1" and "1/2" do not. publishUpdate builds a file name from the text, so a slash would change
// the folder it lands in.
bool validVersion(const std::string& version) {
    if (version.empty() || version.size() > 32) return false;
    for (char c : version) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-')) {
            return false;
        }
    }
    return version[0] != '.';
}

}  // namespace

ControlInterface::ControlInterface(ServiceContext& context) : context_(context) {}

HttpReply ControlInterface::handle(const HttpRequest& request) {
    auto token = request.header("x-lumeno-control-token");
    const auto& expected = context_.controlToken;
    // The sizes must be compared first, because CRYPTO_memcmp reads token.size() bytes from both
    // sides. Its running time does not depend on where the two differ.
    if (token.size() != expected.size() || CRYPTO_memcmp(token.data(), expected.data(), token.size()) != 0) {
        return HttpReply::error(401, "Control token missing or wrong", "control_unauthorized");
    }
    const std::string prefix = "/control/";
    // Cuts by length without comparing the prefix, so requests must arrive here only for paths
    // under it. "/control/live/drop" becomes "live/drop"; "/control/" becomes empty and ends as an
    // unknown request.
    auto action = request.path.size() > prefix.size() ? request.path.substr(prefix.size()) : std::string();
    if (request.method == "GET") {
        if (action == "state") return state();
        if (action == "captures") return HttpReply::json(200, {{"captures", context_.recorder.captureReports()}});
        if (action.rfind("captures/", 0) == 0) {
            auto* record = context_.recorder.findCapture(action.substr(std::string("captures/").size()));
            if (!record) return HttpReply::error(404, "No such capture", "not_found");
            return HttpReply::json(200, record->report());
        }
        return HttpReply::error(404, "Unknown control request", "not_found");
    }
    if (request.method != "POST") return HttpReply::error(405, "Method not allowed", "method_not_allowed");
    // A POST without a body counts as {}, so actions such as reset need none. Other JSON than an
    // object is refused below, and post relies on that.
    nlohmann::json body = nlohmann::json::object();
    if (!request.body.empty()) {
        auto parsed = Json::parse(request.body);
        if (!parsed || !parsed->is_object()) return invalid("The body must be a JSON object");
        body = *parsed;
    }
    return post(action, body);
}

HttpReply ControlInterface::state() const {
    auto live = nlohmann::json::array();
    for (const auto& session : context_.hub.sessions()) live.push_back(session->summary());
    auto snapshot = context_.state.snapshot();
    snapshot["live_sockets"] = live;
    snapshot["waiting_polls"] = context_.router->waitingPolls();
    snapshot["refusing_connections"] = context_.listener->refusing();
    snapshot["open_connections"] = context_.listener->openConnections();
    snapshot["faults"] = context_.faults.snapshot();
    snapshot["state_dir"] = context_.recorder.directory().string();
    return HttpReply::json(200, snapshot);
}

// Branches are tried in order and each one returns, so an unknown action falls through to the 404
// at the end. The body is const, and looking up a missing key with [] is then undefined, which is
// why contains comes before each lookup.
HttpReply ControlInterface::post(const std::string& action, const nlohmann::json& body) {
    auto& state = context_.state;
    auto& faults = context_.faults;

    if (action == "feed") {
        if (!body.contains("enabled") || !body["enabled"].is_boolean()) return invalid("enabled must be a boolean");
        bool valid = true;
        auto status = statusMember(body, {403, 409}, 409, valid);
        if (!valid) return invalid("status must be 403 or 409");
        // The state changes before the router is told, so whatever the router does on that call
        // finds the new setting.
        state.setFeed(body["enabled"].get<bool>(), *status);
        context_.router->feedChanged();
        return ok({{"enabled", state.feedEnabled()}});
    }
    if (action == "revoke") {
        bool valid = true;
        auto status = statusMember(body, {401, 410, 422}, 401, valid);
        if (!valid) return invalid("status must be 401, 410 or 422");
        // Only the JSON boolean true revokes everything; 1 or "true" goes on to the token check. A
        // token sent along with it is not looked at.
        if (body.contains("all") && body["all"] == true) return ok({{"revoked", state.revokeAll(*status)}});
        if (!body.contains("token") || !body["token"].is_string()) return invalid("token must be a string");
        if (!state.revoke(body["token"].get<std::string>(), *status)) {
            return HttpReply::error(404, "Unknown token", "not_found");
        }
        return ok({{"revoked", 1}});
    }
    if (action == "deploy") {
        // Three cases stay apart: no member leaves this empty, null gives an optional that holds
        // JSON null, and a string gives that string.
        std::optional<nlohmann::json> revision;
        if (body.contains("revision")) {
            if (!body["revision"].is_string() && !body["revision"].is_null()) {
                return invalid("revision must be a string or null");
            }
            revision = body["revision"];
        }
        state.deploy(revision);
        return ok({{"backend_revision", state.backendRevision()}});
    }
    if (action == "approve") {
        if (!body.contains("connection_id") || !body["connection_id"].is_string()) {
            return invalid("connection_id must be a string");
        }
        if (!state.approveConnection(body["connection_id"].get<std::string>())) {
            return HttpReply::error(409, "No pending connection with this identifier", "not_pending");
        }
        return ok();
    }
    if (action == "live/drop") {
        // Taken once before the loop, so the reply counts the sessions that were told to drop,
        // even if the hub's own list shrinks meanwhile.
        auto sessions = context_.hub.sessions();
        for (const auto& session : sessions) session->drop();
        return ok({{"dropped", sessions.size()}});
    }
    if (action == "live/stall") {
        if (!body.contains("enabled") || !body["enabled"].is_boolean()) return invalid("enabled must be a boolean");
        // Both the shared flag and every session in the hub are set, so reset has to undo both.
        faults.stallReads = body["enabled"].get<bool>();
        for (const auto& session : context_.hub.sessions()) session->setStalled(faults.stallReads);
        return ok({{"stalled", faults.stallReads}});
    }
    if (action == "live/ready-delay") {
        // Only an unsigned JSON integer passes: -1 and 2.5 are refused, 600000 is accepted and
        // 600001 is not.
        if (!body.contains("ms") || !body["ms"].is_number_unsigned() || body["ms"] > 600000) {
            return invalid("ms must be a number from 0 to 600000");
        }
        faults.readyDelayMs = body["ms"].get<unsigned>();
        return ok({{"ms", faults.readyDelayMs}});
    }
    if (action == "live/error") {
        if (!body.contains("code") || !body["code"].is_string()) return invalid("code must be a string");
        if (body.contains("message") && !body["message"].is_string()) return invalid("message must be a string");
        if (body.contains("connection_id") && !body["connection_id"].is_string()) {
            return invalid("connection_id must be a string");
        }
        if (body.contains("when") && !body["when"].is_string()) return invalid("when must be \"now\" or \"next\"");
        auto when = body.value("when", std::string("now"));
        auto code = body["code"].get<std::string>();
        std::optional<std::string> message;
        if (body.contains("message")) message = body["message"].get<std::string>();
        // Held in a single slot, so a second request replaces the first. The body {"code": "x",
        // "when": "next"} stores {"type": "error", "error": {"code": "x"}}.
        if (when == "next") {
            nlohmann::json error = {{"code", code}};
            if (message) error["message"] = *message;
            faults.nextSocketError = nlohmann::json{{"type", "error"}, {"error", error}};
            return ok({{"queued", true}});
        }
        if (when != "now") return invalid("when must be \"now\" or \"next\"");
        int sent = 0;
        for (const auto& session : context_.hub.sessions()) {
            // Without connection_id every session gets the error. An identifier that matches none
            // still gives a 200 reply, with sent at 0.
            if (body.contains("connection_id") && session->connectionId() != body["connection_id"]) continue;
            session->sendError(code, message);
            ++sent;
        }
        return ok({{"sent", sent}});
    }
    if (action == "live/busy") {
        if (!body.contains("replace") || !body["replace"].is_boolean()) return invalid("replace must be a boolean");
        faults.replaceBusyStream = body["replace"].get<bool>();
        return ok();
    }
    if (action == "refuse") {
        if (!body.contains("ms") || !body["ms"].is_number_unsigned() || body["ms"] > 600000) {
            return invalid("ms must be a number from 0 to 600000");
        }
        context_.listener->refuseFor(body["ms"].get<unsigned>());
        return ok();
    }
    if (action == "script") {
        if (auto problem = faults.addScript(body)) return *problem;
        return ok();
    }
    if (action == "update") return publishUpdate(body);
    if (action == "reset") {
        // Read before the faults are reset, which may change it. The sessions were told of the
        // stall one by one, so they have to be released the same way.
        bool wasStalled = faults.stallReads;
        faults.reset();
        state.setFeed(true, 409);
        context_.router->feedChanged();
        if (wasStalled) {
            for (const auto& session : context_.hub.sessions()) session->setStalled(false);
        }
        return ok();
    }
    return HttpReply::error(404, "Unknown control request", "not_found");
}

HttpReply ControlInterface::publishUpdate(const nlohmann::json& body) {
    if (!body.contains("version") || !body["version"].is_string() ||
        !validVersion(body["version"].get<std::string>())) {
        return invalid("version must be a version string such as 1.6.2");
    }
    if (!body.contains("archive_path") || !body["archive_path"].is_string()) {
        return invalid("archive_path must name a local file");
    }
    if (body.contains("notarized") && !body["notarized"].is_boolean()) return invalid("notarized must be a boolean");
    auto version = body["version"].get<std::string>();
    std::ifstream in(body["archive_path"].get<std::string>(), std::ios::binary);
    if (!in) return invalid("Cannot read archive_path");
    // The whole file is read into memory, so the published copy and its hash come from the same
    // bytes even if the source changes meanwhile.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto archive = bytes.str();
    auto name = "Lumeno-" + version + ".zip";
    auto directory = context_.recorder.updatesDirectory();
    // The archive goes first and the manifest second: if this write fails, the earlier manifest
    // stays and none names an archive that was not stored.
    if (auto status = AtomicFile::write(directory / name, archive, 0644); !status) {
        return HttpReply::error(500, status.error().localizedDescription(), "write_failed");
    }
    // ${ORIGIN} goes into the manifest as these literal characters; nothing here replaces it.
    // Version 1.6.2 gives "${ORIGIN}/updates/Lumeno-1.6.2.zip", and notarized is true unless the
    // body says otherwise.
    nlohmann::json manifest = {{"version", version},
                               {"download_url", "${ORIGIN}/updates/" + name},
                               {"download_sha256", Sha256::hex(archive)},
                               {"notarized", body.value("notarized", true)}};
    if (auto status = AtomicFile::write(directory / "client-version.json", manifest.dump(2) + "\n", 0644); !status) {
        return HttpReply::error(500, status.error().localizedDescription(), "write_failed");
    }
    return ok({{"manifest", manifest}});
}

}  // namespace lumeno
