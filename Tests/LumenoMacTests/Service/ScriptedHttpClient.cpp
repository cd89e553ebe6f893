/*
 * Holds each sent request with its completion until the test answers it by position, counted from
 * zero in order of sending. The task handed back shares the stored entry, so cancelling and
 * answering reach the same completion.
 */
#include "Service/ScriptedHttpClient.h"

#include <cerrno>
#include <fstream>

#include "Service/NetworkError.h"

namespace lumeno::testing {

namespace {

class ScriptedTask final : public HttpTask {
public:
    explicit ScriptedTask(std::shared_ptr<ScriptedHttpClient::Sent> sent) : sent_(std::move(sent)) {}
    void cancel() override {
        if (sent_->cancelled) return;
        // Set before the completion runs, so that a second cancel, even one made from inside the
        // completion, does nothing.
        sent_->cancelled = true;
        sent_->completion(NetworkError::cancelled());
    }

private:
    std::shared_ptr<ScriptedHttpClient::Sent> sent_;
};

}  // namespace

std::shared_ptr<HttpTask> ScriptedHttpClient::send(Request request, Completion completion) {
    auto sent = std::make_shared<Sent>(Sent{std::move(request), std::move(completion)});
    sent_.push_back(sent);
    return std::make_shared<ScriptedTask>(sent);
}

void ScriptedHttpClient::answer(std::size_t index, Result<Response> result) {
    // As the real client: a body past the limit fails, a success's body goes into the body file.
    const auto& request = sent_.at(index)->request;
    // The limit is inclusive: with a maximum of 10, a body of 10 bytes passes and one of 11 fails
    // before the body file is touched.
    if (result && request.maximumBodySize && result->body.size() > *request.maximumBodySize) {
        result = NetworkError::url(URLError::dataLengthExceedsMaximum);
    } else if (result && request.bodyFile && result->status / 100 == 2 && !result->body.empty()) {
        if (std::filesystem::exists(*request.bodyFile) || !std::filesystem::exists(request.bodyFile->parent_path())) {
            result = NetworkError::posix(EEXIST, "Cannot create " + request.bodyFile->string());
        } else {
            // The temporary stream closes at the end of this statement, so the file is written out
            // before the completion runs.
            std::ofstream(*request.bodyFile, std::ios::binary) << result->body;
            result->body.clear();
        }
    }
    sent_.at(index)->completion(std::move(result));
}

void ScriptedHttpClient::respond(std::size_t index, int status, std::string body) {
    answer(index, Response{status, {}, std::move(body)});
}

}  // namespace lumeno::testing
