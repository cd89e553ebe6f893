#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "AudioRecoveryService.h"
#include "Result.h"

namespace lumeno {

// Serves the recovery protocol on a listening Unix socket: reads one request per connection within
// a short time, hands it to the service on behalf of the caller's user and writes its one reply.
// Silent or slow callers never hold up anyone else, and no user can take every connection.
//
// Any local user may connect. What a caller can do is bounded by its user id, which the kernel
// vouches for: the command restarts only that user's audio server, within that user's limit. The
// check that the caller runs the installed application is advisory: it turns away programs that were
// never meant to call, but a process can exec that binary after it connected.
class AudioRecoveryServer {
public:
    struct Configuration {
        // The installed application binary; the only program served.
        std::filesystem::path application;
        // A caller that has not sent a whole request by then is dropped.
        double requestTimeout = 3;
        // Connections beyond these, in all and for one user, are closed at once.
        std::size_t maxConnections = 64;
        std::size_t maxConnectionsPerUser = 4;
        // One line per event (refusals, replies); empty to stay quiet.
        std::function<void(const std::string&)> log;
    };

    static constexpr const char* untrustedCallerMessage =
        "Audio recovery refused: the caller is not the installed Lumeno application.";
    static constexpr const char* invalidRequestMessage = "Audio recovery request is invalid; request refused.";

    // Takes ownership of `listener`.
    AudioRecoveryServer(int listener, std::shared_ptr<AudioRecoveryService> service, Configuration configuration);
    ~AudioRecoveryServer();
    AudioRecoveryServer(const AudioRecoveryServer&) = delete;
    AudioRecoveryServer& operator=(const AudioRecoveryServer&) = delete;

    // Serves until stop(). Fails only when the listening socket or polling fails.
    Status run();
    // Safe from any thread.
    void stop();

    // A listening socket at `path` that every local user may connect to; the folder is created
    // (0755) when missing and a stale socket is replaced.
    static Result<int> listen(const std::filesystem::path& path);
    // The socket systemd passed in (socket activation), if any.
    static std::optional<int> activatedListener();

private:
    struct Outbox;
    struct Connection;

    void accept();
    void readFrom(Connection& connection);
    void request(Connection& connection);
    void refuse(Connection& connection, const std::string& message);
    void deliverReplies();
    void log(const std::string& line) const;

    int listener_;
    std::shared_ptr<AudioRecoveryService> service_;
    Configuration configuration_;
    std::shared_ptr<Outbox> outbox_;
    std::unique_ptr<std::map<std::uint64_t, Connection>> connections_;
    std::uint64_t nextConnection_ = 1;
};

}  // namespace lumeno
