#pragma once

#include <string>

#include "AudioSystem.h"

namespace lumeno {

// The audio layer on the user's PulseAudio (or pipewire-pulse) server.
class PulseAudioSystem final : public AudioSystem {
public:
    // `server` empty: libpulse's own choice ($PULSE_SERVER, then the user's runtime folder).
    explicit PulseAudioSystem(std::string server = {}) : server_(std::move(server)) {}

    std::unique_ptr<AudioEngine> makeEngine() override;
    Result<std::unique_ptr<DefaultInputObserver>> observeDefaultInput(SerialQueueRef queue,
                                                                       std::function<void()> changed) override;

private:
    std::string server_;
};

}  // namespace lumeno
