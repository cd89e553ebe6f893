/*
 * Hands out microphone engines and default-input observers for the one `server_`; engines are
 * given the shared `queue_`, an observer the caller's queue instead, and a failure to create an
 * observer goes back with its own error.
 */
#include "PulseAudioSystem.h"

#include "DefaultMicrophoneObserver.h"
#include "PulseAudioEngine.h"

namespace lumeno {

std::unique_ptr<AudioEngine> PulseAudioSystem::makeEngine() { return std::make_unique<PulseAudioEngine>(server_, queue_); }

Result<std::unique_ptr<DefaultInputObserver>> PulseAudioSystem::observeDefaultInput(SerialQueueRef queue,
                                                                                    std::function<void()> changed) {
    auto observer = DefaultMicrophoneObserver::create(std::move(queue), std::move(changed), server_);
    if (!observer) return observer.error();
    return std::unique_ptr<DefaultInputObserver>(std::move(observer).value());
}

}  // namespace lumeno
