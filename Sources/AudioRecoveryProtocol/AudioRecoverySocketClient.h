#pragma once

#include <atomic>
#include <filesystem>

#include "AudioRecoveryProtocol.h"
#include "Result.h"

namespace lumeno {

// The application's end of one request, with blocking calls: connect to the daemon's socket and
// check that it is root's (a folder only root can change, a listener that runs as root), send the
// request, wait for the reply.
class AudioRecoverySocketClient {
public:
    explicit AudioRecoverySocketClient(std::filesystem::path socketPath);
    ~AudioRecoverySocketClient();
    AudioRecoverySocketClient(const AudioRecoverySocketClient&) = delete;
    AudioRecoverySocketClient& operator=(const AudioRecoverySocketClient&) = delete;

    // Errors: POSIX for the connection, untrustedPeerCode for a socket folder or a listener that is
    // not root's alone.
    Status connect();
    Status sendRequest();
    // Errors: disconnectedCode when the daemon closed without a whole reply, invalidMessageCode for a
    // reply that is too large or malformed, POSIX for other failures of the socket.
    Result<AudioRecoveryProtocol::Reply> receiveReply();
    // Wakes a blocked call, which then fails; safe from any thread.
    void shutdown();

private:
    std::filesystem::path socketPath_;
    std::atomic<int> fd_{-1};
    std::atomic<bool> shutDown_{false};
};

}  // namespace lumeno
