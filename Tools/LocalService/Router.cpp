/*
 * Picks the answer for a request by path first and method second, and hands it to a callback, so
 * the answer can go out at once or later from a timer on the shared io_context. Control requests
 * are answered before the fault plan is asked, so a scripted fault cannot get in their way. Device
 * endpoints check the token before they parse a body. A preference request may be parked in a
 * table of waiters, which its timer, the feed switching on or shutdown empties. Upgrade requests
 * have their own entry, which ends in a grant or a refusal. Timer handlers keep a pointer to the
 * router, so it must outlive them.
 */
#include "Router.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "ControlInterface.h"
#include "FaultPlan.h"
#include "Json.h"
#include "ServiceRecorder.h"
#include "ServiceState.h"
#include "Sha256.h"

namespace lumeno {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The request's JSON object, or the 400 to send instead.
std::variant<nlohmann::json, HttpReply> jsonBody(const HttpRequest& request) {
    // An empty body is told apart only in the message; the error code is the same as for broken
    // JSON.
    if (request.body.empty()) return HttpReply::error(400, "Request body must be a JSON object", "invalid_json");
    auto value = Json::parse(request.body);
    if (!value) return HttpReply::error(400, "Request body is not valid JSON", "invalid_json");
    // JSON that parsed but is not an object, such as an array, stops here, so the handlers can
    // look up keys straight away.
    if (!value->is_object()) return HttpReply::error(400, "Request body must be a JSON object", "invalid_json");
    return *value;
}

// The digest is later compared as text, not as a number, so one spelling is enforced up front: 64
// characters, no upper case.
bool lowerHex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Covers the characters that matter in HTML text and in quoted attributes. It works byte by byte,
// and UTF-8 sequences pass unchanged because their bytes lie outside ASCII.
std::string htmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The title is escaped here, but the content goes in as it is because it carries markup. Callers
// pass a raw title and must escape any foreign text inside the content themselves; a title escaped
// beforehand would show its entities to the reader.
std::string page(const std::string& title, const std::string& content) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
           htmlEscape(title) +
           "</title><style>body{font-family:system-ui,sans-serif;max-width:32em;margin:4em auto;padding:0 1em}"
           "button{font-size:1.1em;padding:.5em 1.5em;margin-right:1em}</style></head><body><h1>" +
           htmlEscape(title) + "</h1>" + content + "</body></html>\n";
}

// The name becomes one path component below the updates folder. Slashes and backslashes are not in
// the allowed set and a leading dot is refused, so neither a parent folder, a subfolder nor a
// hidden file can be named. A name like "a..b" stays legal.
bool validFileName(const std::string& name) {
    if (name.empty() || name.size() > 128 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Loads the whole file into memory, in binary mode so that archives and line endings stay as
// stored. An empty file gives an empty string; nothing is returned when the file cannot be opened.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// HTTP requires a 405 to name the permitted methods in an Allow header, so callers pass that list
// ready to send.
HttpReply methodNotAllowed(const char* allowed) {
    auto reply = HttpReply::error(405, "Method not allowed", "method_not_allowed");
    reply.headers.emplace_back("Allow", allowed);
    return reply;
}

}  // namespace

Router::Router(ServiceContext& context) : context_(context) {}

// Runs the work once after the delay. The handler holds the timer's shared pointer, because
// destroying a steady_timer cancels its wait and nothing else keeps it alive. A cancelled wait
// arrives with an error code and drops the work.
void Router::afterDelay(unsigned ms, std::function<void()> work) {
    auto timer = std::make_shared<boost::asio::steady_timer>(context_.io);
    timer->expires_after(std::chrono::milliseconds(ms));
    timer->async_wait([timer, work = std::move(work)](boost::system::error_code ec) {
        if (!ec) work();
    });
}

void Router::handle(const HttpRequest& request, Respond respond) {
    // The bare path and the prefix with its slash are tested apart, so "/controls" is not taken
    // for a control request. The control pointer starts out null in the context and must be set
    // before the first such request.
    if (request.path == "/control" || startsWith(request.path, "/control/")) {
        respond(context_.control->handle(request));
        return;
    }
    if (auto script = context_.faults.takeScript(request.method, request.path)) {
        // Request, callback and script are copied into the lambda, because it may run after this
        // function has returned.
        auto answer = [this, request, respond, script = *script]() {
            // A script with a status replaces the real answer and the route never runs, so the
            // service state stays as it was. A script without one only delays: the request is then
            // processed against the state of that later moment.
            if (script.status) {
                respond(HttpReply::raw(*script.status, script.body, script.contentType));
            } else {
                route(request, respond);
            }
        };
        if (script->delayMs > 0) {
            afterDelay(script->delayMs, answer);
        } else {
            answer();
        }
        return;
    }
    route(request, respond);
}

// The first matching path wins and the method is checked inside it, so a known path with a wrong
// method gives 405 and an unknown path 404. The helper lambdas capture by reference and may only
// run during this call; what is handed to waitForFeed outlives it and copies what it needs.
void Router::route(const HttpRequest& request, Respond respond) {
    const auto& path = request.path;
    const auto& method = request.method;
    auto& state = context_.state;

    // Runs `work` with the parsed body, or answers the body's problem.
    auto withBody = [&](const std::function<HttpReply(const nlohmann::json&)>& work) {
        auto body = jsonBody(request);
        if (auto* problem = std::get_if<HttpReply>(&body)) {
            respond(*problem);
        } else {
            respond(work(std::get<nlohmann::json>(body)));
        }
    };
    // The device's fingerprint, or nothing after answering the refusal.
    auto authorized = [&]() -> std::optional<std::string> {
        // When this yields nothing, the refusal has already been sent. Callers must return at
        // once, or the same request would be answered twice.
        auto authorization = state.authorize(request);
        if (authorization.refusal) {
            respond(*authorization.refusal);
            return std::nullopt;
        }
        return authorization.fingerprint;
    };

    if (path == "/api/devices/start") {
        if (method != "POST") return respond(methodNotAllowed("POST"));
        return withBody([&](const nlohmann::json& body) { return state.startConnection(body); });
    }
    if (path == "/api/devices/status") {
        if (method != "POST") return respond(methodNotAllowed("POST"));
        return withBody([&](const nlohmann::json& body) { return state.connectionStatus(body); });
    }
    if (path == "/api/device/preference") {
        if (method != "GET" && method != "PUT") return respond(methodNotAllowed("GET, PUT"));
        auto fingerprint = authorized();
        if (!fingerprint) return;
        if (method == "PUT") {
            return withBody([&](const nlohmann::json& body) { return state.putPreference(*fingerprint, body); });
        }
        unsigned waitMs = 0;
        if (auto wait = request.query.find("wait_enabled_ms"); wait != request.query.end()) {
            const auto& text = wait->second;
            // from_chars takes digits only for an unsigned target, with no sign or leading blanks.
            // The end must reach the end of the text, so "500ms" fails although 500 was read. A
            // number too large is not an error here: "99999999999" is consumed whole, leaves
            // waitMs at 0 and reports result_out_of_range.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), waitMs);
            if (text.empty() || end != text.data() + text.size() || ec == std::errc::invalid_argument) {
                return respond(HttpReply::error(400, "wait_enabled_ms must be a whole number of milliseconds",
                                                "invalid_request"));
            }
            // Too long a wait is shortened, not refused: both 90000 and an overflowing number
            // become 60000.
            if (ec == std::errc::result_out_of_range || waitMs > maxWaitMs) waitMs = maxWaitMs;
        }
        // Waiting only makes sense while the feed is off, so with the feed on a requested wait is
        // ignored.
        if (state.feedEnabled() || waitMs == 0) return respond(state.preference(*fingerprint));
        // The preference is read when the wait ends, so the reply shows the switch as it is then,
        // whether the feed came on or the time ran out. The fingerprint is copied because the
        // local one is gone by that time.
        return waitForFeed(waitMs, [this, respond, fingerprint = *fingerprint]() {
            respond(context_.state.preference(fingerprint));
        });
    }
    if (path == "/api/device/lease") {
        if (method != "POST") return respond(methodNotAllowed("POST"));
        auto fingerprint = authorized();
        if (!fingerprint) return;
        return withBody([&](const nlohmann::json& body) { return state.takeLease(*fingerprint, body); });
    }
    if (startsWith(path, "/api/device/lease/")) {
        if (method != "PUT" && method != "DELETE") return respond(methodNotAllowed("PUT, DELETE"));
        auto fingerprint = authorized();
        if (!fingerprint) return;
        // The rest of the path is the connection id. It can be empty or contain more slashes here;
        // renewLease and releaseLease refuse both with 400.
        auto id = path.substr(std::string("/api/device/lease/").size());
        return respond(method == "PUT" ? state.renewLease(*fingerprint, id) : state.releaseLease(*fingerprint, id));
    }
    if (path == "/api/device/diagnostics") {
        if (method != "POST") return respond(methodNotAllowed("POST"));
        // Only the yes or no counts: the recorder is not told which device sent the events.
        if (!authorized()) return;
        return withBody([&](const nlohmann::json& body) { return diagnostics(body); });
    }
    if (path == "/api/device/live") {
        // Plain requests to the live path get this answer whatever their method or token;
        // admitLive is the entry that can lead to a grant.
        return respond(HttpReply::error(426, "WebSocket upgrade required", "upgrade_required"));
    }
    if (path == "/client-version.json") {
        if (method != "GET") return respond(methodNotAllowed("GET"));
        return respond(manifest());
    }
    if (startsWith(path, "/updates/")) {
        if (method != "GET") return respond(methodNotAllowed("GET"));
        return respond(updateFile(path.substr(std::string("/updates/").size())));
    }
    if (startsWith(path, "/verify/")) {
        // GET shows the page and POST takes the form on it. Both find the connection by the code
        // in the path.
        auto code = path.substr(std::string("/verify/").size());
        if (method == "GET") return respond(verificationPage(code));
        if (method == "POST") return respond(verificationDecision(code, request));
        return respond(methodNotAllowed("GET, POST"));
    }
    respond(HttpReply::error(404, "Not found", "not_found"));
}

// Parks an answer under a fresh id. Whoever takes the entry out of the table sends the answer,
// either the timer or feedChanged, so it goes out at most once. The handler keeps the id and not
// the entry, which may be gone when it runs.
void Router::waitForFeed(unsigned ms, std::function<void()> answer) {
    auto id = nextWaiter_++;
    auto timer = std::make_shared<boost::asio::steady_timer>(context_.io);
    timer->expires_after(std::chrono::milliseconds(ms));
    waiters_[id] = Waiter{timer, std::move(answer)};
    timer->async_wait([this, id](boost::system::error_code ec) {
        if (ec) return;
        auto found = waiters_.find(id);
        // Cancelling cannot recall a handler that is already queued as expired. It then arrives
        // without an error, and the missing entry is what stops a second answer.
        if (found == waiters_.end()) return;
        // The answer is moved out and its entry erased before the call, so the table is already up
        // to date if the answer leads back into the router.
        auto waiting = std::move(found->second.answer);
        waiters_.erase(found);
        waiting();
    });
}

void Router::feedChanged() {
    // With the feed off there is nothing to announce, and the polls go on waiting for their
    // timers.
    if (!context_.state.feedEnabled()) return;
    // The whole table is taken over before the first answer runs, so a poll added meanwhile lands
    // in the member map and does not disturb this loop. The clear is needed because a moved-from
    // map is valid but not guaranteed to be empty.
    auto waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& [id, waiter] : waiting) {
        waiter.timer->cancel();
        waiter.answer();
    }
}

void Router::shutdown() {
    // Waiting polls are dropped without an answer. Work started by afterDelay is not in this table
    // and is not cancelled here.
    for (auto& [id, waiter] : waiters_) waiter.timer->cancel();
    waiters_.clear();
}

void Router::admitLive(const HttpRequest& request, Admit admit) {
    // Token, connection id, capture id and lease are checked in that order, and the first failure
    // decides the reply. A scripted delay runs before the check, so a lease with one second left
    // is refused as expired after a delay of 2000 ms.
    auto check = [this, request, admit]() {
        auto& state = context_.state;
        auto authorization = state.authorize(request);
        if (authorization.refusal) return admit(*authorization.refusal);
        auto connectionId = request.header("x-lumeno-connection");
        if (!ServiceState::validIdentifier(connectionId)) {
            return admit(
                HttpReply::error(400, "X-Lumeno-Connection must name the leased connection", "invalid_request"));
        }
        auto captureId = request.header("x-lumeno-capture-id");
        // ServiceRecorder::capture uses a capture id as a folder name; the identifier rule keeps
        // it to a single path component.
        if (!ServiceState::validIdentifier(captureId)) {
            return admit(HttpReply::error(400, "X-Lumeno-Capture-ID must be an identifier", "invalid_request"));
        }
        if (auto refusal = state.checkLiveLease(authorization.fingerprint, connectionId)) return admit(*refusal);
        admit(LiveGrant{authorization.fingerprint, connectionId, captureId, request.header("x-lumeno-capture-mode")});
    };
    if (auto script = context_.faults.takeScript(request.method, request.path)) {
        auto answer = [admit, check, script = *script]() {
            // As in handle, a scripted status ends the matter: the caller gets a plain HTTP answer
            // and no grant is made.
            if (script.status) {
                admit(HttpReply::raw(*script.status, script.body, script.contentType));
            } else {
                check();
            }
        };
        if (script->delayMs > 0) {
            afterDelay(script->delayMs, answer);
        } else {
            answer();
        }
        return;
    }
    check();
}

// An upload is taken whole or not at all: nothing is recorded until the loop has passed every
// event, so a bad event at index 3 rejects the rest too and is named "events[3]" in the message. A
// hash that does not match is no reason to refuse; the event is accepted and recorded as not
// verified.
HttpReply Router::diagnostics(const nlohmann::json& body) {
    auto invalid = [](const std::string& message) { return HttpReply::error(400, message, "invalid_request"); };
    auto events = body.find("events");
    if (events == body.end() || !events->is_array()) return invalid("events must be an array");
    if (events->size() > 1000) return invalid("At most 1000 events per upload");
    auto accepted = nlohmann::json::array();
    std::vector<bool> verified;
    for (std::size_t i = 0; i < events->size(); ++i) {
        const auto& event = (*events)[i];
        auto where = "events[" + std::to_string(i) + "]";
        if (!event.is_object()) return invalid(where + " must be an object");
        // After this loop every value is a string, so reading event_hash as a string below cannot
        // throw.
        for (const auto& [key, value] : event.items()) {
            if (!value.is_string()) return invalid(where + "." + key + " must be a string");
        }
        auto hash = event.find("event_hash");
        if (hash == event.end() || !lowerHex64(hash->get<std::string>())) {
            return invalid(where + ".event_hash must be 64 lower-case hexadecimal digits");
        }
        // The hash covers the event without the hash itself, so a copy drops that field first.
        // nlohmann::json keeps object keys sorted, so the sender's field order is lost, and the
        // hash matches only if it was taken over the same text that Json::compact gives.
        auto record = event;
        record.erase("event_hash");
        verified.push_back(Sha256::hex(Json::compact(record)) == hash->get<std::string>());
        accepted.push_back(*hash);
    }
    // The flags and the accepted hashes have one entry per event, in the same order as the events.
    context_.recorder.diagnostics(*events, verified, accepted);
    return HttpReply::json(200, {{"accepted", accepted}});
}

HttpReply Router::manifest() const {
    // Read afresh for each request, so a changed manifest is served without a restart.
    auto text = readFile(context_.recorder.updatesDirectory() / "client-version.json");
    if (!text) return HttpReply::error(404, "No update manifest is published", "not_found");
    // The port changes from run to run; "${ORIGIN}" in the file stands for this run's origin.
    static const std::string placeholder = "${ORIGIN}";
    // The search goes on behind the inserted origin: a match at 10 with an origin of 22 characters
    // resumes at 32. The inserted text is thus not scanned again and the loop must end.
    for (auto at = text->find(placeholder); at != std::string::npos; at = text->find(placeholder, at)) {
        text->replace(at, placeholder.size(), context_.origin);
        at += context_.origin.size();
    }
    return HttpReply::raw(200, std::move(*text), "application/json");
}

HttpReply Router::updateFile(const std::string& name) const {
    // The manifest is refused under this path because the file on disk may still hold the
    // placeholder; its own route serves it filled in.
    if (!validFileName(name) || name == "client-version.json") return HttpReply::error(404, "Not found", "not_found");
    auto bytes = readFile(context_.recorder.updatesDirectory() / name);
    if (!bytes) return HttpReply::error(404, "Not found", "not_found");
    // The length is tested first because size() - 4 would wrap around for a shorter name. Case
    // counts, so "A.ZIP" goes out as a plain octet stream.
    bool zip = name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
    return HttpReply::raw(200, std::move(*bytes), zip ? "application/zip" : "application/octet-stream");
}

HttpReply Router::verificationPage(const std::string& code) {
    auto connection = context_.state.verification(code);
    if (!connection) {
        return HttpReply::html(404, page("Unknown connection", "<p>This link is not valid or has expired.</p>"));
    }
    auto title = "Connect " + connection->deviceName + " to Lumeno";
    // The lookup has already applied a due expiry, so an overdue link shows "expired" here instead
    // of the buttons.
    if (connection->status != "pending") {
        return HttpReply::html(200, page(title, "<p>This connection is already " + htmlEscape(connection->status) +
                                                    ".</p>"));
    }
    return HttpReply::html(
        200, page(title, "<p>The computer <strong>" + htmlEscape(connection->deviceName) +
                             "</strong> asks to stream its microphone to your account.</p>"
                             "<form method=\"post\" action=\"/verify/" + htmlEscape(code) + "\">"
                             "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>"
                             "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button></form>"));
}

HttpReply Router::verificationDecision(const std::string& code, const HttpRequest& request) {
    // The form is judged before the code, so a malformed form gives 400 even for an unknown link.
    auto fields = parseFormFields(request.body);
    auto decision = fields.find("decision");
    if (decision == fields.end() || (decision->second != "approve" && decision->second != "deny")) {
        return HttpReply::html(400, page("Choose Approve or Deny", "<p>The form was not understood.</p>"));
    }
    // Looked up before deciding, because decide returns only yes or no; the name and status on the
    // pages below come from here.
    auto connection = context_.state.verification(code);
    if (!connection) {
        return HttpReply::html(404, page("Unknown connection", "<p>This link is not valid or has expired.</p>"));
    }
    bool approve = decision->second == "approve";
    // Deciding works once. If the form is sent a second time, the connection is no longer pending
    // and the page reports the status read above.
    if (!context_.state.decide(code, approve)) {
        return HttpReply::html(409, page("Connect " + connection->deviceName + " to Lumeno",
                                         "<p>This connection is already " + htmlEscape(connection->status) + ".</p>"));
    }
    if (approve) {
        return HttpReply::html(200, page("Approved", "<p><strong>" + htmlEscape(connection->deviceName) +
                                                         "</strong> is connected. You can close this page.</p>"));
    }
    return HttpReply::html(200, page("Denied", "<p>The computer was not connected.</p>"));
}

}  // namespace lumeno
