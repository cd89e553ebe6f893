#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "SerialQueue.h"
#include "Service/HttpClient.h"

namespace lumeno {

class ThreadQueue;

// HTTP/1.1 with Boost.Beast on the event loop of a queue: TLS always verified (plus an extra trusted CA
// file when configured), per-request idle and total time-outs, nothing kept on disk. Connections are
// kept open between requests to the same origin, so a request to a busy service wakes only this loop,
// and closed once they have been idle for `keptFor`: after that they are not used again.
// Completions run on `callbackQueue`, exactly once per request. Destroying the client cancels what is
// still running and closes its connections.
class AsioHttpClient final : public HttpClient {
public:
    struct Configuration {
        std::optional<std::string> caFile;
        // A peer or a router in between may forget an idle connection without a word.
        std::chrono::steady_clock::duration keptFor = std::chrono::seconds(60);
    };

    AsioHttpClient(std::shared_ptr<ThreadQueue> loop, SerialQueueRef callbackQueue, Configuration configuration);
    ~AsioHttpClient() override;
    AsioHttpClient(const AsioHttpClient&) = delete;
    AsioHttpClient& operator=(const AsioHttpClient&) = delete;

    std::shared_ptr<HttpTask> send(HttpClient::Request request, Completion completion) override;

    struct Shared;

private:
    std::shared_ptr<ThreadQueue> loop_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace lumeno
