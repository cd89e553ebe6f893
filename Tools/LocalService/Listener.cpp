#include "Listener.h"

#include <chrono>
#include <iostream>

namespace lumeno {

namespace net = boost::asio;
using net::ip::tcp;

Listener::Listener(net::io_context& io, Accept accept, int maxConnections)
    : accept_(std::move(accept)),
      maxConnections_(maxConnections),
      acceptor_(io),
      timer_(io),
      retryTimer_(io) {}

Status Listener::bind(std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return Error::make(Error::posixDomain, ec.value(),
                           "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    }
    return Ok{};
}

Status Listener::open(std::uint16_t port) {
    if (auto status = bind(port); !status) return status;
    doAccept();
    return Ok{};
}

void Listener::doAccept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
            // Closed for a refusal window or for good; anything else (out of descriptors, say) is
            // worth another try a little later.
            if (ec != net::error::operation_aborted && acceptor_.is_open()) {
                retryTimer_.expires_after(std::chrono::milliseconds(100));
                retryTimer_.async_wait([this](boost::system::error_code waitError) {
                    if (!waitError && acceptor_.is_open()) doAccept();
                });
            }
            return;
        }
        if (*count_ >= maxConnections_) {
            boost::system::error_code ignored;
            socket.close(ignored);
        } else {
            ++*count_;
            Slot slot(nullptr, [count = count_](void*) { --*count; });
            accept_(std::move(socket), std::move(slot));
        }
        doAccept();
    });
}

void Listener::refuseFor(unsigned ms) {
    if (closed_) return;
    refusing_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) reopen();
    });
}

void Listener::reopen() {
    if (closed_) return;
    if (auto status = bind(port_); !status) {
        // Someone took the port in the meantime; keep trying rather than give up the service.
        std::cerr << "LocalService: " << status.error().localizedDescription() << "; retrying\n";
        timer_.expires_after(std::chrono::milliseconds(100));
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) reopen();
        });
        return;
    }
    refusing_ = false;
    doAccept();
}

void Listener::close() {
    closed_ = true;
    timer_.cancel();
    retryTimer_.cancel();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace lumeno
