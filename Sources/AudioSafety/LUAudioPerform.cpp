/*
 * Runs a block and turns an audio platform exception into an error value, with the exception's
 * details attached as evidence.
 */
#include "LUAudioPerform.h"

#include "AudioPlatformException.h"
#include "Text.h"

namespace lumeno {

std::optional<Error> LUAudioPerform(const std::function<void()>& block) {
    try {
        block();
        return std::nullopt;
    } catch (const AudioPlatformException& e) {
        std::string frames;
        // Keeps at most the first 24 frames, so 32 captured ones lose their last 8, and the reason
        // is cut as well, which bounds the error's size.
        std::size_t count = std::min<std::size_t>(e.frames().size(), 24);
        for (std::size_t i = 0; i < count; ++i) {
            if (i) frames += '\n';
            frames += e.frames()[i];
        }
        return Error::make("LumenoAudio", 1, "Microphone configuration changed; reconnecting",
                           {{"exception_name", e.name()},
                            {"exception_reason", Text::prefix(e.reason(), 4096)},
                            {"exception_frames", frames}});
    }
}

}  // namespace lumeno
