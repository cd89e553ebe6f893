#pragma once

// A seam: the application's HTTP is Platform/AsioHttpClient; tests script it with Service/ScriptedHttpClient
// (and FakeHttp in Session/LiveCaptureFakes).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Result.h"

namespace lumeno {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A started request. Cancelling completes it with the URL-loading "cancelled" error, unless it has
// completed already.
class HttpTask {
public:
    virtual ~HttpTask() = default;
    virtual void cancel() = 0;
};

// Sends HTTP requests. Each request completes exactly once: with the response (any status), or with
// a transport error in the URL-loading or POSIX domain. Implementations say on which thread the
// completion runs; callers must not assume the calling thread.
class HttpClient {
public:
    struct Request {
        std::string method = "GET";
        std::string url;
        HttpHeaders headers;
        std::optional<std::string> body;
        // Longest wait for the next byte, in either direction, before the request fails as timed out.
        double idleTimeout = 60;
        // Longest life of the whole exchange, however busy.
        double totalTimeout = 7 * 24 * 3600;
        // A 3xx answer is the answer unless redirects within the request's own origin (scheme,
        // host and port) are allowed; a redirect never leaves the origin, so headers such as the
        // bearer token never reach another host.
        bool followSameOriginRedirects = false;
        // When set, the body of a 2xx answer is streamed into this new file (made 0600, never
        // replacing one) instead of the response, and the file is removed when the request fails.
        std::optional<std::filesystem::path> bodyFile;
        // A body longer than this fails the request (URL-loading "data length exceeds maximum").
        std::optional<std::uint64_t> maximumBodySize;
    };

    struct Response {
        // 0 when the answer is not an HTTP answer.
        int status = 0;
        HttpHeaders headers;
        std::string body;
    };

    using Completion = std::function<void(Result<Response>)>;

    virtual ~HttpClient() = default;
    virtual std::shared_ptr<HttpTask> send(Request request, Completion completion) = 0;
};

}  // namespace lumeno
