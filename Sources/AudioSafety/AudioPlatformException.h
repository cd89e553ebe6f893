#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace lumeno {

// The one exception type the audio adapters throw for faults of the audio platform (a source that
// vanished mid-call, a stream the server killed, …). `LUAudioPerform` turns it into an error value.
class AudioPlatformException : public std::runtime_error {
public:
    AudioPlatformException(std::string name, std::string reason, std::vector<std::string> frames = {});

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const std::vector<std::string>& frames() const { return frames_; }

private:
    std::string name_;
    std::string reason_;
    std::vector<std::string> frames_;
};

}  // namespace lumeno
