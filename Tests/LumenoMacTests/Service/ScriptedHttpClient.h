#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Service/HttpClient.h"

namespace lumeno::testing {

// Keeps every request until the test answers it; answers on the calling thread. Cancelling a request
// completes it with "cancelled", as a real client does. `answer` may be called more than once for one
// request, to prove that callers see one completion.
class ScriptedHttpClient final : public HttpClient {
public:
    struct Sent {
        Request request;
        Completion completion;
        bool cancelled = false;
    };

    std::shared_ptr<HttpTask> send(Request request, Completion completion) override;

    std::size_t count() const { return sent_.size(); }
    const Request& request(std::size_t index) const { return sent_.at(index)->request; }
    void answer(std::size_t index, Result<Response> result);
    void respond(std::size_t index, int status, std::string body = {});

private:
    std::vector<std::shared_ptr<Sent>> sent_;
};

}  // namespace lumeno::testing
