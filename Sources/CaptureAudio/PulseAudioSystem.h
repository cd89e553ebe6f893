#pragma once

#include <string>

#include "AudioSystem.h"
#include "ThreadQueue.h"

namespace lumeno {

// The audio layer on the user's PulseAudio (or pipewire-pulse) server.
class PulseAudioSystem final : public AudioSystem {
public:
    // `server` empty: libpulse's own choice ($PULSE_SERVER, then the user's runtime folder).
    // `queue`: where each engine's microphone events and tap run; the capture session's own queue
    // saves a thread hand-off per buffer. Null: a thread per engine.
    explicit PulseAudioSystem(std::string server = {}, std::shared_ptr<ThreadQueue> queue = nullptr)
        : server_(std::move(server)), queue_(std::move(queue)) {}

    std::unique_ptr<AudioEngine> makeEngine() override;
    Result<std::unique_ptr<DefaultInputObserver>> observeDefaultInput(SerialQueueRef queue,
                                                                       std::function<void()> changed) override;

private:
    std::string server_;
    std::shared_ptr<ThreadQueue> queue_;
};

}  // namespace lumeno
