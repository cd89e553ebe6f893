#pragma once

// A seam: the live socket is Platform/AsioWebSocketTask in the application and FakeSocket
// (Session/LiveCaptureFakes) in the session's tests.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Result.h"
#include "Service/HttpClient.h"

namespace lumeno {

struct WebSocketRequest {
    std::string url;
    HttpHeaders headers;
    // Longest wait for the opening handshake.
    double timeout = 15;
    // Longest life of the socket; when it runs out the socket fails as timed out.
    double resourceTimeout = 1250;

    bool operator==(const WebSocketRequest&) const = default;
};

struct WebSocketMessage {
    enum class Kind { text, binary };

    Kind kind = Kind::text;
    std::string data;  // UTF-8 text or the binary payload

    bool operator==(const WebSocketMessage&) const = default;
};

// One client WebSocket. Every operation's completion runs exactly once, on the thread the
// implementation names; errors are in the URL-loading or POSIX domain. After the socket has failed
// or been cancelled, every pending and later operation completes with an error.
class WebSocketTask {
public:
    using SendCompletion = std::function<void(std::optional<Error>)>;
    using ReceiveCompletion = std::function<void(Result<WebSocketMessage>)>;
    using PongCompletion = std::function<void(std::optional<Error>)>;

    virtual ~WebSocketTask() = default;

    // Opens the connection.
    virtual void resume() = 0;
    // One text frame; completes once the frame has been handed to the network.
    virtual void send(std::string text, SendCompletion completion) = 0;
    // The next message in arrival order; messages that arrived before the call are held for it.
    virtual void receive(ReceiveCompletion completion) = 0;
    // Completes when the matching pong arrives.
    virtual void sendPing(PongCompletion completion) = 0;
    // Closes with `closeCode` and no reason. Pending operations complete with "cancelled".
    virtual void cancel(int closeCode) = 0;
};

using WebSocketTaskFactory = std::function<std::shared_ptr<WebSocketTask>(const WebSocketRequest&)>;

}  // namespace lumeno
