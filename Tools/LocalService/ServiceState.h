#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Clock.h"
#include "HttpReply.h"
#include "HttpRequest.h"

namespace lumeno {

struct ServiceSettings {
    std::string origin;            // "https://127.0.0.1:PORT"
    double leaseSeconds = 60;
    double connectionSeconds = 600;  // a pending device connection expires after this
    bool autoApprove = false;
};

// The service's rules and records: device connections, tokens, preferences, the feed switch,
// leases and the backend revision. No sockets, no timers: every operation answers at once.
class ServiceState {
public:
    using Persist = std::function<void(const nlohmann::json&)>;

    ServiceState(const Clock& clock, ServiceSettings settings, Persist persist);

    // Tokens and preferences saved by an earlier run (the "tokens" of `snapshot()`).
    void restore(const nlohmann::json& saved);

    // Device connection.
    HttpReply startConnection(const nlohmann::json& body);
    HttpReply connectionStatus(const nlohmann::json& body);
    struct Verification {
        std::string connectionId;
        std::string deviceName;
        std::string status;
    };
    std::optional<Verification> verification(const std::string& code);
    // Approve or deny from the verification page; false when the code is unknown or no longer pending.
    bool decide(const std::string& code, bool approve);
    bool approveConnection(const std::string& connectionId);

    // The device behind the request's bearer token (its fingerprint), or the refusal to send.
    struct Authorization {
        std::string fingerprint;
        std::optional<HttpReply> refusal;
    };
    Authorization authorize(const HttpRequest& request) const;
    // Revoked tokens answer `status` (401, 410 or 422) from now on. False when the token is unknown.
    bool revoke(const std::string& token, unsigned status);
    int revokeAll(unsigned status);

    // The switch the user flips in a connected app; a switched-off feed answers `status` (403 or 409).
    void setFeed(bool enabled, unsigned status);
    bool feedEnabled() const { return feedEnabled_; }
    HttpReply feedDisabledReply() const;

    HttpReply putPreference(const std::string& fingerprint, const nlohmann::json& body);
    HttpReply preference(const std::string& fingerprint) const;

    HttpReply takeLease(const std::string& fingerprint, const nlohmann::json& body);
    HttpReply renewLease(const std::string& fingerprint, const std::string& connectionId);
    HttpReply releaseLease(const std::string& fingerprint, const std::string& connectionId);
    // Nothing when a live socket may stream for this connection; otherwise the refusal.
    std::optional<HttpReply> checkLiveLease(const std::string& fingerprint, const std::string& connectionId) const;

    const nlohmann::json& backendRevision() const { return revision_; }
    // A new backend build: `revision` as given (any string or null), or a fresh one when absent.
    void deploy(const std::optional<nlohmann::json>& revision);

    nlohmann::json snapshot() const;

    // Connection identifiers and capture identifiers end up in paths and file names.
    static bool validIdentifier(const std::string& text);

private:
    struct PendingConnection {
        std::string secret;
        std::string verificationCode;
        std::string deviceName;
        std::string status;  // "pending", "approved", "denied", "connected"
        double createdAt = 0;
        std::string token;
    };
    struct Device {
        std::string deviceName;
        double createdAt = 0;
        bool revoked = false;
        unsigned revokedStatus = 401;
        std::optional<bool> preference;
    };
    struct Lease {
        std::string fingerprint;
        double expiresAt = 0;
    };

    PendingConnection* pending(const std::string& connectionId);
    void expireIfDue(PendingConnection& connection);
    HttpReply leaseReply(const std::string& connectionId, const Lease& lease) const;
    std::optional<HttpReply> leaseRefusal(const std::string& fingerprint, const std::string& connectionId) const;
    void save() const;

    const Clock& clock_;
    ServiceSettings settings_;
    Persist persist_;
    std::map<std::string, PendingConnection> connections_;
    std::map<std::string, std::string> verificationCodes_;  // code → connection identifier
    std::map<std::string, Device> devices_;                 // token fingerprint → device
    std::map<std::string, Lease> leases_;                   // connection identifier → lease
    bool feedEnabled_ = true;
    unsigned feedStatus_ = 409;
    nlohmann::json revision_;
};

}  // namespace lumeno
