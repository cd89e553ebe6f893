#pragma once

#include <string>

#include "AudioEngine.h"
#include "PulseAudioInputNode.h"

namespace lumeno {

// An audio engine with one PulseAudio microphone input; see `PulseAudioInputNode`.
class PulseAudioEngine final : public AudioEngine {
public:
    // `server` empty: libpulse's own choice.
    explicit PulseAudioEngine(std::string server = {}) : node_(std::move(server)) {}

    AudioInputNode& inputNode() override { return node_; }
    void prepare() override {}
    Status start() override { return node_.start(); }
    void stop() override { node_.stop(); }
    void setConfigurationChangeHandler(std::function<void()> handler) override {
        node_.setConfigurationChangeHandler(std::move(handler));
    }

private:
    PulseAudioInputNode node_;
};

}  // namespace lumeno
