#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "Clock.h"
#include "LocalServiceOptions.h"
#include "Result.h"

namespace lumeno {

class ControlInterface;
class FaultPlan;
class Listener;
class LiveHub;
class Router;
class ServiceRecorder;
class ServiceState;
struct ServiceContext;

// The stand-in for the hosted service: HTTPS and WSS on 127.0.0.1, one thread.
//   start() prepares the state folder, the certificate and the listening socket;
//   run() serves on the calling thread until stop() (from any thread) or a signal.
class LocalService {
public:
    explicit LocalService(LocalServiceOptions options, const Clock& clock = SystemClock::shared());
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    Status start();
    // SIGINT and SIGTERM stop the service. Call before run().
    void stopOnSignals();
    void run();
    void stop();

    std::uint16_t port() const;
    const std::string& origin() const { return origin_; }
    const std::filesystem::path& caFile() const { return caFile_; }
    const std::string& controlToken() const { return controlToken_; }
    const std::filesystem::path& stateDirectory() const { return options_.stateDirectory; }
    // The line printed at start: {"ca_file", "origin", "state_dir", "control_token", "pid"}.
    nlohmann::json banner() const;

private:
    Result<std::string> loadControlToken() const;

    LocalServiceOptions options_;
    const Clock& clock_;
    // Declared first so that it goes last: sessions still queued in it reach nothing else on the way out.
    boost::asio::io_context io_;
    boost::asio::ssl::context ssl_;
    std::unique_ptr<ServiceRecorder> recorder_;
    std::unique_ptr<ServiceState> state_;
    std::unique_ptr<FaultPlan> faults_;
    std::unique_ptr<LiveHub> hub_;
    std::unique_ptr<ServiceContext> context_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<ControlInterface> control_;
    std::unique_ptr<Listener> listener_;
    std::optional<boost::asio::signal_set> signals_;
    std::string origin_;
    std::filesystem::path caFile_;
    std::string controlToken_;
};

}  // namespace lumeno
