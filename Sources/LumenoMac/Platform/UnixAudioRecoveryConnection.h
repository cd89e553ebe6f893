#pragma once

#include <filesystem>
#include <memory>

#include "AudioRecovery/AudioRecoveryConnection.h"

namespace lumeno {

// The request over the daemon's Unix socket, on a thread of its own: connect, check that the socket
// is root's, send, wait for the reply. invalidate() wakes and ends that thread.
class UnixAudioRecoveryConnection final : public AudioRecoveryConnection {
public:
    explicit UnixAudioRecoveryConnection(std::filesystem::path socketPath);
    ~UnixAudioRecoveryConnection() override;

    void start(Handlers handlers) override;
    void invalidate() override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace lumeno
