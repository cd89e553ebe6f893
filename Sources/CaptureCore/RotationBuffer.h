#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Result.h"

namespace lumeno {

// Wire-audio chunks captured while the session is between connections, handed back in order once the
// new connection is ready. It refuses a chunk rather than drop audio silently.
class RotationBuffer {
public:
    static constexpr const char* errorDomain = "LumenoCapture";
    static constexpr std::int64_t overflowCode = 6;
    static constexpr const char* overflowMessage =
        "Connection renewal exceeded the audio buffer. Capture stopped; buffered audio has not been transcribed.";

    explicit RotationBuffer(std::int64_t capacity) : capacity_(capacity) {}

    // Fails, leaving the buffer unchanged, for an odd-length chunk or one that would pass the capacity.
    Status append(std::string data);
    // All frames in capture order; the buffer is empty afterwards.
    std::vector<std::string> take();

    std::int64_t bytes() const { return bytes_; }
    std::int64_t capacity() const { return capacity_; }

private:
    std::vector<std::string> frames_;
    std::int64_t bytes_ = 0;
    std::int64_t capacity_;
};

}  // namespace lumeno
