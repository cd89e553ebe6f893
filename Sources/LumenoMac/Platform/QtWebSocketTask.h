#pragma once

#include <memory>
#include <optional>
#include <string>

#include "SerialQueue.h"
#include "WebSocketTask.h"

namespace lumeno {

class NetworkThread;

// A client WebSocket over QWebSocket, living on the network thread. Frames that arrive before a
// `receive` are held in order; sends complete once their bytes have left for the network; pings
// complete at their own pong. Completions run on `callbackQueue`, each exactly once. The opening
// handshake is bounded by the request's time-out and the socket's whole life by its resource
// time-out; both fail as timed out. Dropping the task closes the socket with 1001.
class QtWebSocketTask final : public WebSocketTask {
public:
    QtWebSocketTask(std::shared_ptr<NetworkThread> thread, SerialQueueRef callbackQueue, WebSocketRequest request,
                    std::optional<std::string> caFile = std::nullopt);
    ~QtWebSocketTask() override;
    QtWebSocketTask(const QtWebSocketTask&) = delete;
    QtWebSocketTask& operator=(const QtWebSocketTask&) = delete;

    // Makes tasks that share one thread, callback queue and trust configuration.
    static WebSocketTaskFactory factory(std::shared_ptr<NetworkThread> thread, SerialQueueRef callbackQueue,
                                        std::optional<std::string> caFile = std::nullopt);

    void resume() override;
    void send(std::string text, SendCompletion completion) override;
    void receive(ReceiveCompletion completion) override;
    void sendPing(PongCompletion completion) override;
    void cancel(int closeCode) override;

private:
    struct State;
    std::shared_ptr<NetworkThread> thread_;
    std::shared_ptr<State> state_;
};

}  // namespace lumeno
