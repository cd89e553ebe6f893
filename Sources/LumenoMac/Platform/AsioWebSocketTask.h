#pragma once

#include <memory>
#include <optional>
#include <string>

#include "SerialQueue.h"
#include "Service/WebSocketTask.h"

namespace lumeno {

class ThreadQueue;

// The live socket: a client WebSocket over TLS with Boost.Beast, on the event loop of a queue. Only "wss" URLs;
// the peer's certificate must chain to the system's trust store or `caFile` and name the host.
// Frames that arrive before a `receive` are held in order; a send completes once its frame has been
// written to the connection; a ping completes at its own pong. Completions run on `callbackQueue`,
// each exactly once. The opening handshake is bounded by the request's time-out and the socket's
// whole life by its resource time-out; both fail as timed out. Dropping the task closes the socket
// with 1001.
class AsioWebSocketTask final : public WebSocketTask {
public:
    AsioWebSocketTask(std::shared_ptr<ThreadQueue> loop, SerialQueueRef callbackQueue, WebSocketRequest request,
                      std::optional<std::string> caFile = std::nullopt);
    ~AsioWebSocketTask() override;
    AsioWebSocketTask(const AsioWebSocketTask&) = delete;
    AsioWebSocketTask& operator=(const AsioWebSocketTask&) = delete;

    // Makes tasks that share one loop, callback queue and trust configuration.
    static WebSocketTaskFactory factory(std::shared_ptr<ThreadQueue> loop, SerialQueueRef callbackQueue,
                                        std::optional<std::string> caFile = std::nullopt);

    void resume() override;
    void send(std::string text, SendCompletion completion) override;
    void receive(ReceiveCompletion completion) override;
    void sendPing(PongCompletion completion) override;
    void cancel(int closeCode) override;

    struct Trust;

private:
    AsioWebSocketTask(std::shared_ptr<ThreadQueue> loop, SerialQueueRef callbackQueue, WebSocketRequest request,
                      std::shared_ptr<Trust> trust);

    struct State;
    std::shared_ptr<ThreadQueue> loop_;
    std::shared_ptr<State> state_;
};

}  // namespace lumeno
