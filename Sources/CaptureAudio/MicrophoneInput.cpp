/*
 * Binds the capture device to the system's default input and hands back its format once that
 * proves usable. The steps stop at the first failure, and the evidence goes out before the format
 * is judged, so a refused format is on record too.
 */
#include "MicrophoneInput.h"

#include "PlatformWords.h"

#include <string>

namespace lumeno::MicrophoneInput {

Result<MicrophoneFormat> prepare(MicrophoneDeviceAccess& device, const std::function<void(const Fields&)>& evidence) {
    auto id = device.defaultInputDevice();
    if (!id) return id.error();
    // Zero stands for no default device, so it is refused before anything is bound.
    if (*id == 0) {
        return Error::make("LumenoAudio", 4,
                           std::string(PlatformWords::theSystemAtStart) +
                               " has no default microphone. Connect a microphone or select an available input.");
    }
    if (auto bound = device.bindInputDevice(*id); !bound) {
        return DiagnosticEvidence::audioError(bound.error(), "Select macOS default input device",
                                              {{"input_device", std::to_string(*id)}});
    }
    MicrophoneFormat format = device.inputFormat();
    if (evidence) {
        evidence({{"input_device", std::to_string(*id)},
                  {"sample_rate", MicrophoneFormat::decimal(format.sampleRate())},
                  {"channels", std::to_string(format.channelCount())}});
    }
    // Both values must be set: 48000 Hz with 0 channels is refused just like 0 Hz.
    if (format.sampleRate() > 0 && format.channelCount() != 0) return format;
    return Error::make("LumenoAudio", 2,
                       std::string(PlatformWords::theSystemAtStart) +
                           " returned an unavailable microphone format after selecting the current input. Open the " +
                           PlatformWords::laptopLid + " if using its built-in microphone.");
}

}  // namespace lumeno::MicrophoneInput
