#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <functional>

#include <nlohmann/json.hpp>

#include "TemporaryDirectory.h"

namespace lumeno {
class LocalService;
}

namespace lumeno::testing {

// One HTTP answer as a test sees it.
struct HttpAnswer {
    unsigned status = 0;  // 0: no answer (connection failed)
    std::string body;
    std::map<std::string, std::string> headers;
    std::string failure;  // why there was no answer

    nlohmann::json json() const;
};

// A verifying TLS client for the local service: every request goes over a new connection that
// trusts only the service's CA file and checks the name 127.0.0.1.
class ServiceClient {
public:
    ServiceClient(std::string origin, std::filesystem::path caFile, std::string controlToken);

    HttpAnswer request(const std::string& method, const std::string& target,
                       const std::optional<std::string>& body = {},
                       const std::map<std::string, std::string>& headers = {}) const;
    HttpAnswer json(const std::string& method, const std::string& target, const nlohmann::json& body,
                    const std::optional<std::string>& token = {}) const;
    HttpAnswer authorized(const std::string& method, const std::string& target, const std::string& token,
                          const std::optional<nlohmann::json>& body = {}) const;
    // Sends raw bytes over TLS and returns what came back until the server closed.
    std::string raw(const std::string& bytes) const;
    HttpAnswer control(const std::string& method, const std::string& action,
                       const nlohmann::json& body = nlohmann::json::object()) const;
    nlohmann::json controlState() const { return control("GET", "state").json(); }

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& caFile() const { return caFile_; }

private:
    std::string origin_;
    std::filesystem::path caFile_;
    std::string controlToken_;
    std::uint16_t port_ = 0;
};

// A WebSocket client on "/api/device/live" with a deadline on every step.
class LiveClient {
public:
    LiveClient(std::uint16_t port, const std::filesystem::path& caFile);
    ~LiveClient();

    // The upgrade; on refusal, `refusedStatus` holds the HTTP status and `refusedBody` the body.
    bool connect(const std::map<std::string, std::string>& headers);
    unsigned refusedStatus = 0;
    std::string refusedBody;

    void sendText(const std::string& text);
    void send(const nlohmann::json& message);
    // The next message; nothing when the socket ended (see `lastError`, `closeCode`).
    std::optional<nlohmann::json> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Pongs are counted in `pongs` as later reads see them.
    void ping();
    int pongs = 0;
    void close(unsigned short code = 1000);

    // The last step's failure: empty, "closed" after a close frame (see `closeCode`), or the error text.
    std::string lastError;
    unsigned short closeCode = 0;

private:
    void noteError();

    std::uint16_t port_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A private service in a temporary folder, served on its own thread for the life of the object.
class RunningService {
public:
    // `stateDirectory`: a folder to keep (and reuse) instead of a temporary one.
    explicit RunningService(bool autoApprove = false, double leaseSeconds = 60,
                            std::filesystem::path stateDirectory = {});
    ~RunningService();

    ServiceClient client() const;
    // The service's state folder.
    const std::filesystem::path& state() const { return state_; }
    std::unique_ptr<LiveClient> liveClient() const;
    // Headers of a live socket for a device token, a lease connection and a capture.
    static std::map<std::string, std::string> liveHeaders(const std::string& token, const std::string& connectionId,
                                                          const std::string& captureId);

    // A device token through the whole connection flow (start, approve, status).
    std::string connectDevice(const std::string& name = "Test Box") const;
    // Connection flow plus preference and lease: ready to open a live socket.
    std::string leasedDevice(const std::string& connectionId) const;

private:
    TemporaryDirectory directory_;
    std::filesystem::path state_;
    std::unique_ptr<LocalService> service_;
    std::thread thread_;
};

// Waits until `condition` holds, checking every few milliseconds, for at most `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace lumeno::testing
