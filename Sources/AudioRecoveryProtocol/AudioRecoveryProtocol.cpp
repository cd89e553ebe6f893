/*
 * Builds and parses the length-prefixed JSON messages of the restart exchange. On the sending side
 * a JSON payload is dumped to text and then given its 4-byte header. On the receiving side a
 * FrameReader gathers bytes until one payload is whole, and that payload goes without its header
 * to the matching decoder. Size limits count the payload alone, on both sides.
 */
#include "AudioRecoveryProtocol.h"

#include <nlohmann/json.hpp>

namespace lumeno {

namespace {

Error invalid(const std::string& what) {
    return Error::make(AudioRecoveryProtocol::errorDomain, AudioRecoveryProtocol::invalidMessageCode, what);
}

// Invalid UTF-8 is replaced while dumping; the library's default handler would throw instead.
std::string dump(const nlohmann::json& value) {
    // Error texts may carry bytes that are not UTF-8; they must not stop the reply.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The longest prefix of `text` of at most `bytes` bytes that does not split a UTF-8 sequence.
std::string_view prefix(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[end] is the first byte left out; while it is a continuation byte (10xxxxxx) the cut
    // lies inside a character. For the two bytes C3 A9 and a limit of 1, text[1] is A9, so end
    // drops to 0.
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string AudioRecoveryProtocol::frame(std::string_view payload) {
    // The payload must fit 32 bits. The request is 26 bytes, giving the header 00 00 00 1A, and
    // replies stay within maxReplyBytes.
    auto length = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(headerBytes + payload.size());
    out.push_back(static_cast<char>((length >> 24) & 0xFF));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(payload);
    return out;
}

std::string AudioRecoveryProtocol::requestFrame() {
    return frame(dump(nlohmann::json{{"method", restartAudioMethod}}));
}

std::string AudioRecoveryProtocol::replyFrame(const Reply& reply) {
    auto payload = [&](std::string_view message) {
        return dump(nlohmann::json{{"ok", reply.ok}, {"message", std::string(message)}});
    };
    auto whole = payload(reply.message);
    if (whole.size() <= maxReplyBytes) return frame(whole);
    // Escapes make the payload grow unevenly with the text: find the longest prefix that fits.
    std::size_t fits = 0;
    // The search keeps two bounds: a cut at fits is within the limit, a cut at tooLong is not. The
    // whole message has just failed, and an empty one takes about 25 bytes. With ok true, 5000
    // plain letters end at 4072, since the JSON around them takes 24 of the 4096 bytes.
    std::size_t tooLong = reply.message.size();
    while (tooLong - fits > 1) {
        auto middle = fits + (tooLong - fits) / 2;
        if (payload(prefix(reply.message, middle)).size() <= maxReplyBytes) {
            fits = middle;
        } else {
            tooLong = middle;
        }
    }
    return frame(payload(prefix(reply.message, fits)));
}

Status AudioRecoveryProtocol::decodeRequest(std::string_view payload) {
    // With exceptions turned off, malformed or empty input yields a discarded value, which the
    // next line turns into an error.
    auto value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return invalid("The request is not a JSON object.");
    auto method = value.find("method");
    if (method == value.end() || !method->is_string()) return invalid("The request names no method.");
    if (method->get<std::string>() != restartAudioMethod) return invalid("The request names an unknown method.");
    return Ok{};
}

Result<AudioRecoveryProtocol::Reply> AudioRecoveryProtocol::decodeReply(std::string_view payload) {
    auto value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return invalid("The reply is not a JSON object.");
    auto ok = value.find("ok");
    auto message = value.find("message");
    if (ok == value.end() || !ok->is_boolean() || message == value.end() || !message->is_string()) {
        return invalid("The reply lacks its result or message.");
    }
    return Reply{ok->get<bool>(), message->get<std::string>()};
}

AudioRecoveryProtocol::FrameReader::State AudioRecoveryProtocol::FrameReader::append(std::string_view bytes) {
    while (state_ == State::incomplete && !bytes.empty()) {
        // The header may itself arrive in pieces, so it is collected across calls; once it has 4
        // bytes, later calls go straight to the payload.
        if (header_.size() < headerBytes) {
            auto take = std::min(headerBytes - header_.size(), bytes.size());
            header_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (header_.size() < headerBytes) break;
            length_ = 0;
            // The cast keeps bytes from 0x80 up from being sign-extended into the length. 00 00 01
            // 00 gives 256, which a limit of 256 still admits.
            for (char c : header_) length_ = (length_ << 8) | static_cast<unsigned char>(c);
            // Checked before reserve, so an announced length above the limit allocates nothing.
            if (length_ > limit_) {
                state_ = State::tooLarge;
                break;
            }
            payload_.reserve(length_);
        }
        auto take = std::min(length_ - payload_.size(), bytes.size());
        payload_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (payload_.size() == length_) state_ = State::complete;
    }
    // A header announcing an empty payload completes without further bytes.
    if (state_ == State::incomplete && header_.size() == headerBytes && payload_.size() == length_) {
        state_ = State::complete;
    }
    return state_;
}

}  // namespace lumeno
