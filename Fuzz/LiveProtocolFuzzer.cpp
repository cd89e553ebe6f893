// Frames from the service as the live session decodes them: text and binary, and every class the
// session reacts to (ready with its backend revision, failures, completion, errors).
#include <cstddef>
#include <cstdint>
#include <string>

#include "BackendHandoff.h"
#include "Session/LiveProtocol.h"

using namespace lumeno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    WebSocketMessage message;
    message.kind = data[0] & 1 ? WebSocketMessage::Kind::binary : WebSocketMessage::Kind::text;
    message.data.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto incoming = LiveProtocol::decode(message);
    if (!incoming) return 0;
    (void)incoming->retryText();
    (void)incoming->failureText();
    if (incoming->kind == LiveProtocol::Incoming::Kind::ready) (void)BackendHandoff::revision(incoming->object);
    return 0;
}
