#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Result.h"

namespace lumeno {

// The one request between the application and the helper daemon, and its reply.
//
// Each message is a frame: a 4-byte big-endian payload length, then that many bytes of UTF-8 JSON.
// The request is {"method":"restart_audio"}; the reply is {"message":"…","ok":true|false}. A frame
// longer than the side's limit is refused before its payload is read.
class AudioRecoveryProtocol {
public:
    struct Reply {
        bool ok = false;
        std::string message;
        bool operator==(const Reply&) const = default;
    };

    static constexpr const char* restartAudioMethod = "restart_audio";
    static constexpr std::size_t headerBytes = 4;
    // Far above the one valid request, far below anything that costs the daemon.
    static constexpr std::size_t maxRequestBytes = 256;
    static constexpr std::size_t maxReplyBytes = 4096;

    // Errors of the exchange itself.
    static constexpr const char* errorDomain = "LumenoAudioRecovery";
    static constexpr std::int64_t untrustedPeerCode = 1;
    static constexpr std::int64_t invalidMessageCode = 2;
    static constexpr std::int64_t disconnectedCode = 3;
    static constexpr std::int64_t registrationCode = 4;

    static std::string requestFrame();
    // The message is shortened (on a character boundary) so that the frame stays within the limit.
    static std::string replyFrame(const Reply& reply);

    // A payload (without its header) that is the restart request, or the reason it is not.
    static Status decodeRequest(std::string_view payload);
    static Result<Reply> decodeReply(std::string_view payload);

    // Collects one frame from bytes as they arrive.
    class FrameReader {
    public:
        enum class State { incomplete, complete, tooLarge };

        explicit FrameReader(std::size_t limit) : limit_(limit) {}

        // Takes bytes; bytes after a complete frame are ignored.
        State append(std::string_view bytes);
        State state() const { return state_; }
        const std::string& payload() const { return payload_; }

    private:
        std::size_t limit_;
        State state_ = State::incomplete;
        std::string header_;
        std::size_t length_ = 0;
        std::string payload_;
    };

private:
    static std::string frame(std::string_view payload);
};

}  // namespace lumeno
