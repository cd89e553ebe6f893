#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HttpClient.h"
#include "SerialQueue.h"

namespace lumeno {

class NetworkThread;

// HTTP over Qt Network, on the network thread: TLS always verified (plus an extra trusted CA file
// when configured), per-request idle and total time-outs, nothing kept on disk. Completions run on
// `callbackQueue`, exactly once per request. Destroying the client cancels what is still running.
class QtHttpClient final : public HttpClient {
public:
    struct Configuration {
        std::optional<std::string> caFile;
    };

    QtHttpClient(std::shared_ptr<NetworkThread> thread, SerialQueueRef callbackQueue, Configuration configuration = {});
    ~QtHttpClient() override;
    QtHttpClient(const QtHttpClient&) = delete;
    QtHttpClient& operator=(const QtHttpClient&) = delete;

    std::shared_ptr<HttpTask> send(HttpClient::Request request, Completion completion) override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace lumeno
