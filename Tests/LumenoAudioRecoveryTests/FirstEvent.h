#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/UnixAudioRecoveryConnection.h"

namespace lumeno::testing {

// Makes one request with the application's own connection, checks and all, and gives its first event
// as text: the reply worded by `reply`, "failed: ERROR", "invalid reply", "interrupted", "invalidated",
// or "no answer" after 20 seconds.
inline std::string firstEvent(const std::filesystem::path& socket,
                              const std::function<std::string(bool ok, const std::string& message)>& reply) {
    UnixAudioRecoveryConnection connection(socket);
    auto done = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    auto report = [done, once](std::string text) {
        std::call_once(*once, [&] { done->set_value(std::move(text)); });
    };
    AudioRecoveryConnection::Handlers handlers;
    handlers.reply = [report, reply](bool ok, const std::string& message) { report(reply(ok, message)); };
    handlers.failed = [report](const Error& error) { report("failed: " + error.localizedDescription()); };
    handlers.invalidReply = [report] { report("invalid reply"); };
    handlers.interrupted = [report] { report("interrupted"); };
    handlers.invalidated = [report] { report("invalidated"); };
    connection.start(std::move(handlers));
    auto future = done->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
    return future.get();
}

}  // namespace lumeno::testing
