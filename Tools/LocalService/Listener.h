#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Result.h"

namespace lumeno {

// Accepts TCP connections on 127.0.0.1 only. Each accepted socket comes with a slot that counts it
// until released, so the number of open connections (and the memory they hold) stays bounded.
class Listener {
public:
    using Slot = std::shared_ptr<void>;
    using Accept = std::function<void(boost::asio::ip::tcp::socket, Slot)>;

    Listener(boost::asio::io_context& io, Accept accept, int maxConnections = 256);

    // Binds 127.0.0.1:`port` (0: a free port) and starts accepting.
    Status open(std::uint16_t port);
    std::uint16_t port() const { return port_; }

    // Closes the listening socket for `ms`, so new connections are refused, then listens again on
    // the same port. Connections already open are not touched.
    void refuseFor(unsigned ms);
    bool refusing() const { return refusing_; }
    int openConnections() const { return *count_; }
    void close();

private:
    Status bind(std::uint16_t port);
    void doAccept();
    void reopen();

    Accept accept_;
    int maxConnections_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer retryTimer_;
    std::shared_ptr<int> count_ = std::make_shared<int>(0);
    std::uint16_t port_ = 0;
    bool refusing_ = false;
    bool closed_ = false;
};

}  // namespace lumeno
