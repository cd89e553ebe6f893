#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "LiveGrant.h"
#include "ServiceContext.h"

namespace lumeno {

// Maps each request to its answer: the service API, the verification page, the update files and
// the control interface. Scripted faults are applied here first. Long-polls wait here.
class Router {
public:
    using Respond = std::function<void(HttpReply)>;
    using Admit = std::function<void(std::variant<HttpReply, LiveGrant>)>;

    explicit Router(ServiceContext& context);

    void handle(const HttpRequest& request, Respond respond);
    // An upgrade request on the live path: the grant to stream, or the HTTP answer refusing it.
    void admitLive(const HttpRequest& request, Admit admit);

    // The feed was switched on: answer every waiting long-poll.
    void feedChanged();
    std::size_t waitingPolls() const { return waiters_.size(); }
    void shutdown();

    static constexpr unsigned maxWaitMs = 60000;

private:
    void route(const HttpRequest& request, Respond respond);
    void waitForFeed(unsigned ms, std::function<void()> answer);
    HttpReply diagnostics(const nlohmann::json& body);
    HttpReply manifest() const;
    HttpReply updateFile(const std::string& name) const;
    HttpReply verificationPage(const std::string& code);
    HttpReply verificationDecision(const std::string& code, const HttpRequest& request);
    void afterDelay(unsigned ms, std::function<void()> work);

    struct Waiter {
        std::shared_ptr<boost::asio::steady_timer> timer;
        std::function<void()> answer;
    };

    ServiceContext& context_;
    std::map<std::uint64_t, Waiter> waiters_;
    std::uint64_t nextWaiter_ = 0;
};

}  // namespace lumeno
