/*
 * Holds devices, connections, leases and the feed switch, and decides what each API call may do. A
 * started connection is approved by its code, by its id or automatically, and the next status poll
 * then creates the token. The token's SHA-256 fingerprint is the device's key, to which later
 * calls map their bearer token and to which preferences and leases are tied. No timer runs here:
 * expiry is noticed when an entry is next looked at. Changes made through the API are handed on as
 * a full snapshot, of which only the tokens are read back.
 */
#include "ServiceState.h"

#include <openssl/crypto.h>

#include "RandomText.h"
#include "Sha256.h"

namespace lumeno {

namespace {

// Counts connections of every status. At the limit a new one pushes out the oldest and is not
// refused.
constexpr std::size_t maxPendingConnections = 1000;
constexpr std::size_t maxLeases = 10000;
constexpr const char* tokenPrefix = "lu_capture_";

// CRYPTO_memcmp takes equally long wherever the first difference lies, so the time does not tell
// how much of a guess was right. It reads the same number of bytes from both sides, hence the size
// test first.
bool sameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A missing key and a wrong type both give null, so callers need one test. The pointer leads into
// the body and is good only while the body lives unchanged.
const std::string* stringMember(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

HttpReply invalid(const std::string& message) {
    return HttpReply::error(400, message, "invalid_request");
}

}  // namespace

// A new revision is drawn at each start, so lease replies after a restart carry a different
// backend_revision.
ServiceState::ServiceState(const Clock& clock, ServiceSettings settings, Persist persist)
    : clock_(clock), settings_(std::move(settings)), persist_(std::move(persist)), revision_(RandomText::hex(20)) {}

bool ServiceState::validIdentifier(const std::string& text) {
    // 128 characters pass, 129 do not.
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Leases, connections and the feed switch in the snapshot are not read back. Devices keep their
// tokens over a restart but have to take their leases again.
void ServiceState::restore(const nlohmann::json& saved) {
    if (!saved.is_object() || !saved.contains("tokens") || !saved["tokens"].is_object()) return;
    for (const auto& [fingerprint, entry] : saved["tokens"].items()) {
        // A SHA-256 fingerprint has 64 hexadecimal digits; authorize could not find a key of
        // another length.
        if (!entry.is_object() || fingerprint.size() != 64) continue;
        // A hand-edited or damaged entry is skipped, not fatal.
        try {
            Device device;
            // value() gives the default for a missing key but throws on a wrong type, such as a
            // number for the name. The device enters the table only after all its fields were
            // read, so no half-read one remains.
            device.deviceName = entry.value("device_name", "");
            device.createdAt = entry.value("created_at", 0.0);
            device.revoked = entry.value("revoked", false);
            device.revokedStatus = entry.value("revoked_status", 401u);
            if (entry.contains("preference") && entry["preference"].is_boolean()) {
                device.preference = entry["preference"].get<bool>();
            }
            devices_[fingerprint] = device;
        } catch (const nlohmann::json::exception&) {
            continue;
        }
    }
}

void ServiceState::save() const {
    if (persist_) persist_(snapshot());
}

// Brings the status up to date before handing out the entry, so an overdue connection is not seen
// as pending. Do not keep the pointer: startConnection may remove the entry it leads to.
ServiceState::PendingConnection* ServiceState::pending(const std::string& connectionId) {
    auto found = connections_.find(connectionId);
    if (found == connections_.end()) return nullptr;
    expireIfDue(found->second);
    return &found->second;
}

void ServiceState::expireIfDue(PendingConnection& connection) {
    // Only a pending connection expires; an approved one can still be collected later. Reaching
    // the limit is enough: with 600 seconds, one created at 1000 is expired at 1600.
    if (connection.status == "pending" && clock_.now() - connection.createdAt >= settings_.connectionSeconds) {
        connection.status = "expired";
    }
}

HttpReply ServiceState::startConnection(const nlohmann::json& body) {
    auto name = stringMember(body, "device_name");
    if (!name || name->empty() || name->size() > 256) {
        return invalid("device_name must be a non-empty string of at most 256 characters");
    }
    if (connections_.size() >= maxPendingConnections) {
        // Forget the oldest one; its device can start again.
        auto oldest = connections_.begin();
        // The table is keyed by id, so the oldest entry has to be searched for by its time.
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->second.createdAt < oldest->second.createdAt) oldest = it;
        }
        // Both tables must lose the connection together, and the code has to be read before the
        // entry that holds it is erased.
        verificationCodes_.erase(oldest->second.verificationCode);
        connections_.erase(oldest);
    }
    auto id = RandomText::hex(16);
    PendingConnection connection;
    // The link carries only the verification code, while collecting the token takes the connection
    // id and this secret. Opening the link is therefore not enough to get the token.
    connection.secret = RandomText::hex(32);
    connection.verificationCode = RandomText::hex(16);
    connection.deviceName = *name;
    connection.status = settings_.autoApprove ? "approved" : "pending";
    connection.createdAt = clock_.now();
    verificationCodes_[connection.verificationCode] = id;
    // The reply is built before the connection is moved into the table, because its strings must
    // not be read after that.
    auto reply =
        HttpReply::json(200, {{"connection_id", id},
                              {"device_secret", connection.secret},
                              {"verification_url", settings_.origin + "/verify/" + connection.verificationCode},
                              {"expires_in", settings_.connectionSeconds}});
    connections_[id] = std::move(connection);
    save();
    return reply;
}

HttpReply ServiceState::connectionStatus(const nlohmann::json& body) {
    auto id = stringMember(body, "connection_id");
    auto secret = stringMember(body, "device_secret");
    if (!id || !secret) return invalid("connection_id and device_secret must be strings");
    auto* connection = pending(*id);
    if (!connection) return HttpReply::error(404, "Unknown connection", "unknown_connection");
    // The secret is checked before any status is given, so knowing the id alone tells nothing
    // beyond its existence.
    if (!sameSecret(connection->secret, *secret)) {
        return HttpReply::error(403, "Device secret does not match", "invalid_secret");
    }
    if (connection->status == "approved" || connection->status == "connected") {
        // The token is made at the first poll after approval, and an empty one marks it as not yet
        // collected. The device table gets only the fingerprint; the connection keeps the text in
        // memory for repeated polls, and the snapshot leaves it out.
        if (connection->token.empty()) {
            connection->token = tokenPrefix + RandomText::hex(24);
            Device device;
            device.deviceName = connection->deviceName;
            device.createdAt = clock_.now();
            devices_[Sha256::hex(connection->token)] = device;
            connection->status = "connected";
            save();
        }
        // Answered again the same way, so a poll whose answer was lost still gets the token.
        return HttpReply::json(200, {{"status", "connected"}, {"capture_token", connection->token}});
    }
    return HttpReply::json(200, {{"status", connection->status}});
}

std::optional<ServiceState::Verification> ServiceState::verification(const std::string& code) {
    auto found = verificationCodes_.find(code);
    if (found == verificationCodes_.end()) return std::nullopt;
    auto* connection = pending(found->second);
    if (!connection) return std::nullopt;
    return Verification{found->second, connection->deviceName, connection->status};
}

bool ServiceState::decide(const std::string& code, bool approve) {
    auto found = verificationCodes_.find(code);
    if (found == verificationCodes_.end()) return false;
    auto* connection = pending(found->second);
    // Only a pending connection can be decided, so the first decision stands and a late or
    // repeated one returns false.
    if (!connection || connection->status != "pending") return false;
    connection->status = approve ? "approved" : "denied";
    save();
    return true;
}

// Follows the same rule as decide, but finds the connection by its id and can only approve.
bool ServiceState::approveConnection(const std::string& connectionId) {
    auto* connection = pending(connectionId);
    if (!connection || connection->status != "pending") return false;
    connection->status = "approved";
    save();
    return true;
}

// The token is hashed and looked up by its fingerprint, so the device table needs no token text.
// Missing, unknown and revoked tokens get different error codes, and a revoked one gets the HTTP
// status chosen when it was revoked.
ServiceState::Authorization ServiceState::authorize(const HttpRequest& request) const {
    auto token = request.bearerToken();
    if (!token) return {{}, HttpReply::error(401, "Missing device token", "unauthorized")};
    auto fingerprint = Sha256::hex(*token);
    auto found = devices_.find(fingerprint);
    if (found == devices_.end()) return {{}, HttpReply::error(401, "Device token is not valid", "invalid_token")};
    if (found->second.revoked) {
        return {{}, HttpReply::error(found->second.revokedStatus, "Device token was revoked", "token_revoked")};
    }
    return {fingerprint, std::nullopt};
}

bool ServiceState::revoke(const std::string& token, unsigned status) {
    auto found = devices_.find(Sha256::hex(token));
    if (found == devices_.end()) return false;
    // The device is marked and not erased, so its later calls are told "token_revoked" and not
    // "invalid_token". Revoking it again replaces the status.
    found->second.revoked = true;
    found->second.revokedStatus = status;
    save();
    return true;
}

int ServiceState::revokeAll(unsigned status) {
    int count = 0;
    for (auto& [fingerprint, device] : devices_) {
        // Devices revoked earlier keep their status and are not counted: with three devices, one
        // of them already revoked, the result is 2.
        if (device.revoked) continue;
        device.revoked = true;
        device.revokedStatus = status;
        ++count;
    }
    save();
    return count;
}

// The status is what feedDisabledReply sends while the feed is off. Waiting long-polls are not
// answered here; Router::feedChanged does that and reads the switch, so it has to be called
// afterwards.
void ServiceState::setFeed(bool enabled, unsigned status) {
    feedEnabled_ = enabled;
    feedStatus_ = status;
    save();
}

HttpReply ServiceState::feedDisabledReply() const {
    return HttpReply::error(feedStatus_, "Lumeno is turned off in a connected app", "feed_disabled");
}

HttpReply ServiceState::putPreference(const std::string& fingerprint, const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
        return invalid("enabled must be a boolean");
    }
    bool enabled = body["enabled"].get<bool>();
    // Only switching on needs the feed; a device may switch itself off at any time.
    if (enabled && !feedEnabled_) return feedDisabledReply();
    // This lookup would create a device for an unknown fingerprint, so pass only one that
    // authorize has returned.
    devices_[fingerprint].preference = enabled;
    save();
    return HttpReply::json(200, {{"enabled", enabled}});
}

HttpReply ServiceState::preference(const std::string& fingerprint) const {
    // Null tells the client that this device has made no choice yet, which is not the same as
    // false.
    nlohmann::json device = nullptr;
    if (auto found = devices_.find(fingerprint); found != devices_.end() && found->second.preference) {
        device = *found->second.preference;
    }
    return HttpReply::json(200, {{"enabled", feedEnabled_}, {"device_enabled", device}});
}

HttpReply ServiceState::leaseReply(const std::string& connectionId, const Lease& lease) const {
    return HttpReply::json(200, {{"connection_id", connectionId},
                                 {"expires_at", lease.expiresAt},
                                 {"backend_revision", revision_}});
}

// The order decides the error: the feed first, then a missing or expired lease, then the holder.
// Another device's expired lease is thus reported as "lease_expired", since nobody holds it any
// more.
std::optional<HttpReply> ServiceState::leaseRefusal(const std::string& fingerprint,
                                                    const std::string& connectionId) const {
    if (!feedEnabled_) return feedDisabledReply();
    auto found = leases_.find(connectionId);
    if (found == leases_.end() || found->second.expiresAt <= clock_.now()) {
        return HttpReply::error(409, "Lease expired", "lease_expired");
    }
    if (found->second.fingerprint != fingerprint) {
        return HttpReply::error(409, "Another device holds this connection", "lease_held");
    }
    return std::nullopt;
}

HttpReply ServiceState::takeLease(const std::string& fingerprint, const nlohmann::json& body) {
    auto id = stringMember(body, "connection_id");
    if (!id || !validIdentifier(*id)) {
        return invalid("connection_id must be 1 to 128 letters, digits, '-' or '_'");
    }
    if (!feedEnabled_) return feedDisabledReply();
    auto now = clock_.now();
    // A running lease stops only other devices. Its holder may take it again, which extends it,
    // and an expired one can be taken over by any device.
    if (auto found = leases_.find(*id);
        found != leases_.end() && found->second.expiresAt > now && found->second.fingerprint != fingerprint) {
        return HttpReply::error(409, "Another device holds this connection", "lease_held");
    }
    // Expired leases are swept only at the limit, so ordinary calls do not scan the table. If it
    // is still full, an id already in it may go on because it adds no entry: with 10000 running
    // leases a holder can take its own again, while a new id gets 503.
    if (leases_.size() >= maxLeases)
        std::erase_if(leases_, [now](const auto& entry) { return entry.second.expiresAt <= now; });
    if (leases_.size() >= maxLeases && !leases_.count(*id)) {
        return HttpReply::error(503, "Too many leases", "lease_capacity");
    }
    auto& lease = leases_[*id];
    lease.fingerprint = fingerprint;
    lease.expiresAt = now + settings_.leaseSeconds;
    save();
    return leaseReply(*id, lease);
}

HttpReply ServiceState::renewLease(const std::string& fingerprint, const std::string& connectionId) {
    if (!validIdentifier(connectionId)) return invalid("Malformed connection identifier");
    if (auto refusal = leaseRefusal(fingerprint, connectionId)) return *refusal;
    // leaseRefusal has just shown that the entry exists, so this lookup does not create one. The
    // new end counts from now and not from the old end: a lease of 60 seconds renewed after 50
    // ends 110 seconds after it was taken.
    auto& lease = leases_[connectionId];
    lease.expiresAt = clock_.now() + settings_.leaseSeconds;
    save();
    return leaseReply(connectionId, lease);
}

HttpReply ServiceState::releaseLease(const std::string& fingerprint, const std::string& connectionId) {
    if (!validIdentifier(connectionId)) return invalid("Malformed connection identifier");
    auto found = leases_.find(connectionId);
    // Releasing a missing or expired lease still gives 200, with released as false, so a repeated
    // DELETE does not fail. The holder is not compared, as nobody holds it then.
    if (found == leases_.end() || found->second.expiresAt <= clock_.now()) {
        if (found != leases_.end()) leases_.erase(found);
        return HttpReply::json(200, {{"released", false}});
    }
    if (found->second.fingerprint != fingerprint) {
        return HttpReply::error(409, "Another device holds this connection", "lease_held");
    }
    leases_.erase(found);
    save();
    return HttpReply::json(200, {{"released", true}});
}

// Applies the same test as a renewal but leaves the expiry as it is.
std::optional<HttpReply> ServiceState::checkLiveLease(const std::string& fingerprint,
                                                      const std::string& connectionId) const {
    return leaseRefusal(fingerprint, connectionId);
}

void ServiceState::deploy(const std::optional<nlohmann::json>& revision) {
    // An empty optional asks for a random revision, while a JSON null inside it is a value of its
    // own and is kept. No save happens here; the next one includes the revision.
    revision_ = revision ? *revision : nlohmann::json(RandomText::hex(20));
}

// This is the form that goes to the persist callback, so connection secrets, verification codes
// and capture tokens are left out.
nlohmann::json ServiceState::snapshot() const {
    auto now = clock_.now();
    nlohmann::json tokens = nlohmann::json::object();
    for (const auto& [fingerprint, device] : devices_) {
        // An unset preference is written as null, which the is_boolean test in restore turns back
        // into unset.
        tokens[fingerprint] = {{"device_name", device.deviceName},
                               {"created_at", device.createdAt},
                               {"revoked", device.revoked},
                               {"revoked_status", device.revokedStatus},
                               {"preference", device.preference ? nlohmann::json(*device.preference) : nullptr}};
    }
    nlohmann::json leases = nlohmann::json::object();
    for (const auto& [id, lease] : leases_) {
        // The active flag is worked out for the moment of the snapshot and goes stale with time;
        // expires_at is the value to rely on.
        leases[id] = {{"token_sha256", lease.fingerprint},
                      {"expires_at", lease.expiresAt},
                      {"active", lease.expiresAt > now}};
    }
    nlohmann::json connections = nlohmann::json::object();
    for (const auto& [id, connection] : connections_) {
        connections[id] = {{"device_name", connection.deviceName},
                           {"status", connection.status},
                           {"created_at", connection.createdAt}};
    }
    return {{"feed", {{"enabled", feedEnabled_}, {"disabled_status", feedStatus_}}},
            {"backend_revision", revision_},
            {"tokens", tokens},
            {"leases", leases},
            {"device_connections", connections}};
}

}  // namespace lumeno
