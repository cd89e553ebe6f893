#pragma once

#include <array>
#include <memory>
#include <optional>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "Listener.h"
#include "ServiceContext.h"
#include "TlsStream.h"

namespace lumeno {

// One TLS connection: reads requests (bounded in size), hands them to the router, writes the
// answers, keeps the connection alive, and turns a live-socket upgrade into a `LiveSession`.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ssl, ServiceContext& context,
                Listener::Slot slot);

    void run();

    static constexpr std::size_t maxBodyBytes = 1 << 20;
    static constexpr std::size_t maxHeaderBytes = 16 * 1024;

private:
    void onHandshake(boost::beast::error_code ec);
    void doRead();
    void onRead(boost::beast::error_code ec);
    void upgrade(boost::beast::http::request<boost::beast::http::string_body> request, const HttpRequest& plain);
    void respond(const HttpRequest& request, HttpReply reply, bool keepAlive);
    void onWrite(bool keepAlive, boost::beast::error_code ec);
    void shutdown();
    void drain();

    TlsStream stream_;
    ServiceContext& context_;
    Listener::Slot slot_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response_;
    unsigned version_ = 11;
    // After refusing an oversized request: read and discard the rest before closing, so the
    // client gets to read the refusal instead of a reset.
    bool drainBeforeClose_ = false;
    std::size_t drained_ = 0;
    std::array<char, 16 * 1024> scratch_{};
};

}  // namespace lumeno
