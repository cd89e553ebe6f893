// The helper protocol from both ends: frames as the daemon reads a request and as the application
// reads a reply, then the payloads themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "AudioRecoveryProtocol.h"

using lumeno::AudioRecoveryProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (std::size_t limit : {AudioRecoveryProtocol::maxRequestBytes, AudioRecoveryProtocol::maxReplyBytes}) {
        AudioRecoveryProtocol::FrameReader reader(limit);
        // Bytes arrive in pieces of any size.
        std::size_t at = 0;
        std::size_t step = size > 0 ? data[0] % 7 + 1 : 1;
        while (at < size && reader.state() == AudioRecoveryProtocol::FrameReader::State::incomplete) {
            reader.append(bytes.substr(at, step));
            at += step;
        }
        if (reader.state() == AudioRecoveryProtocol::FrameReader::State::complete &&
            reader.payload().size() > limit) {
            __builtin_trap();
        }
    }
    (void)AudioRecoveryProtocol::decodeRequest(bytes);
    if (auto reply = AudioRecoveryProtocol::decodeReply(bytes)) {
        // What the application accepts, it can send back within the limit.
        if (AudioRecoveryProtocol::replyFrame(*reply).size() >
            AudioRecoveryProtocol::headerBytes + AudioRecoveryProtocol::maxReplyBytes) {
            __builtin_trap();
        }
    }
    return 0;
}
