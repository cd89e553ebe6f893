#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "AudioInputNode.h"
#include "Result.h"

namespace lumeno {

class PulseAudioConnection;
class ThreadQueue;

// The microphone input on PulseAudio (or PipeWire through pipewire-pulse): a record stream on one
// source in that source's own rate and channels. The stream never follows a new default: when its
// source goes away, is suspended, moves or changes format, the configuration-change handler fires
// and the caller rebuilds on the new default. The tap gets buffers of at least half the frame count
// it asked for (smaller server blocks are gathered); stopping hands over what is left.
class PulseAudioInputNode final : public AudioInputNode {
public:
    // Frames per buffer when no tap asks for a size: about 85 ms at 48 kHz, few wake-ups.
    static constexpr std::uint32_t defaultBufferFrames = 4096;

    // `server` empty: libpulse's own choice. `queue` runs the connection's events and the tap (null:
    // a thread of its own). Nothing connects until the first call that needs it.
    explicit PulseAudioInputNode(std::string server, std::shared_ptr<ThreadQueue> queue = nullptr);
    ~PulseAudioInputNode() override;

    std::unique_ptr<MicrophoneDeviceAccess> deviceAccess() override;
    AudioFormat inputFormat(std::uint32_t bus) const override;
    AudioFormat outputFormat(std::uint32_t bus) const override;
    void installTap(std::uint32_t bus, std::uint32_t bufferSize, AudioTapBlock block) override;
    void removeTap(std::uint32_t bus) override;

    // The default source as a device identifier: its index + 1, or 0 when there is no default or
    // it only monitors an output (that is not a microphone). Errors in the platform status domain.
    Result<std::uint32_t> defaultSource();
    // Binds the source with this identifier and reads its format.
    Status bind(std::uint32_t id);
    // The bound source's rate and channels (0 and 0 when nothing is bound).
    MicrophoneFormat boundFormat() const;

    // Starts recording from the bound source (the default one if none is bound).
    Status start();
    void stop();
    void setConfigurationChangeHandler(std::function<void()> handler);

private:
    struct Source {
        std::uint32_t index = 0;
        std::string name;
        pa_sample_spec sampleSpec;  // the source's own format
        pa_sample_spec streamSpec;  // what we record: the same, or float32 when its layout is not one we read
        pa_channel_map channelMap;
        bool monitor = false;
    };

    Status connect();
    Result<std::optional<Source>> lookUp(const char* name, std::uint32_t index);
    void stopLocked();
    void configurationChanged();
    void deliver(const void* data, std::size_t bytes);
    void flushPending();
    void emit(const void* data, std::size_t frames);
    static void sourceEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void sourceInfoChanged(pa_context* context, const pa_source_info* info, int eol, void* self);
    static void streamStateChanged(pa_stream* stream, void* self);
    static void streamReadable(pa_stream* stream, std::size_t bytes, void* self);
    static void streamSuspended(pa_stream* stream, void* self);
    static void streamMoved(pa_stream* stream, void* self);

    std::string server_;
    std::shared_ptr<ThreadQueue> queue_;
    std::unique_ptr<PulseAudioConnection> connection_;
    std::optional<Source> bound_;
    std::optional<AudioTapBlock> tap_;
    std::uint32_t tapBufferFrames_ = defaultBufferFrames;
    pa_stream* stream_ = nullptr;
    bool streaming_ = false;       // the stream reached READY; a later end is a configuration change
    bool changeNotified_ = false;  // one notification per start
    bool changePending_ = false;   // a change came before anyone listened
    std::function<void()> changeHandler_;
    std::vector<std::uint8_t> pending_;  // audio gathered for the next tap buffer (may end in a partial frame)
    std::vector<std::uint8_t> silence_;
};

}  // namespace lumeno
