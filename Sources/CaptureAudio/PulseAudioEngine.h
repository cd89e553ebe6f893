#pragma once

#include <string>

#include "AudioEngine.h"
#include "PulseAudioInputNode.h"

namespace lumeno {

// An audio engine with one PulseAudio microphone input; see `PulseAudioInputNode`.
class PulseAudioEngine final : public AudioEngine {
public:
    // `server` empty: libpulse's own choice; `queue` null: a thread of its own.
    explicit PulseAudioEngine(std::string server = {}, std::shared_ptr<ThreadQueue> queue = nullptr)
        : node_(std::move(server), std::move(queue)) {}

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
