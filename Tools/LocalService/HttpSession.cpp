#include "HttpSession.h"

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <variant>

#include "LiveSession.h"
#include "Router.h"
#include "ServiceRecorder.h"

namespace lumeno {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// Idle time allowed between requests on a kept-alive connection, and for one read or write.
constexpr auto idleTimeout = std::chrono::seconds(75);
constexpr auto writeTimeout = std::chrono::seconds(30);
constexpr auto handshakeTimeout = std::chrono::seconds(15);

HttpRequest plainRequest(const http::request<http::string_body>& request) {
    HttpRequest plain;
    plain.method = std::string(request.method_string());
    plain.setTarget(std::string(request.target()));
    for (const auto& field : request) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        plain.headers[name] = std::string(field.value());
    }
    plain.body = request.body();
    return plain;
}

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket socket, net::ssl::context& ssl, ServiceContext& context,
                         Listener::Slot slot)
    : stream_(std::move(socket), ssl), context_(context), slot_(std::move(slot)) {}

void HttpSession::run() {
    beast::get_lowest_layer(stream_).expires_after(handshakeTimeout);
    stream_.async_handshake(net::ssl::stream_base::server,
                            beast::bind_front_handler(&HttpSession::onHandshake, shared_from_this()));
}

void HttpSession::onHandshake(beast::error_code ec) {
    if (ec) return;  // not TLS, or a client that did not trust us; nothing to answer
    doRead();
}

void HttpSession::doRead() {
    parser_.emplace();
    parser_->body_limit(maxBodyBytes);
    parser_->header_limit(maxHeaderBytes);
    beast::get_lowest_layer(stream_).expires_after(idleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void HttpSession::onRead(beast::error_code ec) {
    HttpRequest unreadable;
    unreadable.method = "?";
    unreadable.setTarget("?");
    if (ec == http::error::body_limit) {
        drainBeforeClose_ = true;
        respond(unreadable, HttpReply::error(413, "Request body is too large", "payload_too_large"), false);
        return;
    }
    if (ec == http::error::header_limit) {
        respond(unreadable, HttpReply::error(431, "Request headers are too large", "headers_too_large"), false);
        return;
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        respond(unreadable, HttpReply::error(400, "Malformed HTTP request", "bad_request"), false);
        return;
    }
    if (ec) {
        shutdown();
        return;
    }

    auto request = parser_->release();
    version_ = request.version();
    auto plain = plainRequest(request);
    bool keepAlive = request.keep_alive();

    if (plain.path == "/api/device/live" && beast::websocket::is_upgrade(request)) {
        upgrade(std::move(request), plain);
        return;
    }
    context_.router->handle(plain, [self = shared_from_this(), plain, keepAlive](HttpReply reply) {
        self->respond(plain, std::move(reply), keepAlive);
    });
}

void HttpSession::upgrade(http::request<http::string_body> request, const HttpRequest& plain) {
    auto shared = std::make_shared<http::request<http::string_body>>(std::move(request));
    context_.router->admitLive(plain, [self = shared_from_this(), shared,
                                       plain](std::variant<HttpReply, LiveGrant> outcome) {
        if (auto* refusal = std::get_if<HttpReply>(&outcome)) {
            self->respond(plain, std::move(*refusal), false);
            return;
        }
        self->context_.recorder.request(plain, 101);
        auto session = std::make_shared<LiveSession>(std::move(self->stream_), self->context_,
                                                     std::get<LiveGrant>(std::move(outcome)), std::move(self->slot_));
        session->run(std::move(*shared));
    });
}

void HttpSession::respond(const HttpRequest& request, HttpReply reply, bool keepAlive) {
    context_.recorder.request(request, reply.status);
    response_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), version_);
    response_->set(http::field::server, "LumenoLocalService");
    response_->set(http::field::cache_control, "no-store");
    if (!reply.body.empty() || !reply.contentType.empty()) response_->set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) response_->set(name, value);
    response_->body() = std::move(reply.body);
    response_->keep_alive(keepAlive);
    response_->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(writeTimeout);
    http::async_write(stream_, *response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                          self->onWrite(keepAlive, ec);
                      });
}

void HttpSession::onWrite(bool keepAlive, beast::error_code ec) {
    response_.reset();
    if (ec) return;
    if (!keepAlive) {
        if (drainBeforeClose_) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
            drain();
        } else {
            shutdown();
        }
        return;
    }
    doRead();
}

void HttpSession::drain() {
    constexpr std::size_t drainLimit = 16 << 20;
    if (drained_ > drainLimit) {
        shutdown();
        return;
    }
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->drained_ += n;
        if (ec) {
            self->shutdown();
        } else {
            self->drain();
        }
    });
}

void HttpSession::shutdown() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
}

}  // namespace lumeno
