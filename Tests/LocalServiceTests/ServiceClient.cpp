/*
 * Provides blocking test clients for the service and a way to run the service inside the test
 * process. Each network step starts one asynchronous Beast operation and then drives a private
 * io_context with runOnce until the callback has stored the error. ServiceClient opens a new TLS
 * connection for each call, while LiveClient keeps one WebSocket between calls. RunningService
 * runs LocalService on a thread of its own and hands out clients set up with its address and CA
 * file.
 */
#include "ServiceClient.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdexcept>

#include "Json.h"
#include "LocalService.h"

namespace lumeno::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// The timeouts of tcp_stream apply to asynchronous operations and not to blocking ones, so a step
// changed to a blocking call would lose its limit.
constexpr auto stepTimeout = std::chrono::seconds(10);

// Runs `io` until the operation started just before has called back.
void runOnce(net::io_context& io) {
    // The io_context is left stopped when its work is done; without restart() the next run() would
    // return at once and the callback would not fire. As run() returns after the callback,
    // callbacks may capture locals by reference.
    io.restart();
    io.run();
}

ssl::context clientContext(const std::filesystem::path& caFile) {
    ssl::context context(ssl::context::tls_client);
    context.load_verify_file(caFile.string());
    context.set_verify_mode(ssl::verify_peer);
    return context;
}

beast::error_code connectTls(net::io_context& io, Stream& stream, std::uint16_t port) {
    beast::error_code result;
    // The certificate must chain to the given CA file and also be valid for 127.0.0.1. One
    // deadline covers both the TCP connect and the handshake, as it is set once.
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    beast::get_lowest_layer(stream).expires_after(stepTimeout);
    beast::get_lowest_layer(stream).async_connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
        [&](beast::error_code ec) { result = ec; });
    runOnce(io);
    if (result) return result;
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) { result = ec; });
    runOnce(io);
    return result;
}

// Takes what follows the last colon, so the one after the scheme does not matter: an origin ending
// in :8443 gives 8443. If no number follows, stoi throws.
std::uint16_t portOf(const std::string& origin) {
    return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

}  // namespace

// A body that is not JSON becomes null, so a test that looks up a key fails on its comparison
// rather than on a parse error.
nlohmann::json HttpAnswer::json() const {
    auto value = Json::parse(body);
    return value ? *value : nlohmann::json();
}

ServiceClient::ServiceClient(std::string origin, std::filesystem::path caFile, std::string controlToken)
    : origin_(std::move(origin)), caFile_(std::move(caFile)), controlToken_(std::move(controlToken)),
      port_(portOf(origin_)) {}

// Sends one request on a connection of its own and waits for the answer. If connecting or reading
// fails, failure holds the reason and status is not set, which is how tests recognise a stopped
// service.
HttpAnswer ServiceClient::request(const std::string& method, const std::string& target,
                                  const std::optional<std::string>& body,
                                  const std::map<std::string, std::string>& headers) const {
    HttpAnswer answer;
    net::io_context io;
    auto context = clientContext(caFile_);
    Stream stream(io, context);
    if (auto ec = connectTls(io, stream, port_)) {
        answer.failure = ec.message();
        return answer;
    }
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) request.set(name, value);
    if (body) request.body() = *body;
    // Derives Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();

    beast::error_code result;
    beast::get_lowest_layer(stream).expires_after(stepTimeout);
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) { result = ec; });
    runOnce(io);
    // A refusal may come before the whole body was taken; read it either way.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Accepts answers of up to 64 MiB (64 << 20 = 67108864 bytes); a larger one ends in failure.
    parser.body_limit(64 << 20);
    // Long-polls are held by the service for up to a minute.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(70));
    http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { result = ec; });
    runOnce(io);
    if (result) {
        answer.failure = result.message();
        return answer;
    }
    auto response = parser.release();
    answer.status = response.result_int();
    answer.body = response.body();
    for (const auto& field : response) answer.headers[std::string(field.name_string())] = std::string(field.value());
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
    return answer;
}

HttpAnswer ServiceClient::json(const std::string& method, const std::string& target, const nlohmann::json& body,
                               const std::optional<std::string>& token) const {
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    if (token) headers["Authorization"] = "Bearer " + *token;
    return request(method, target, Json::compact(body), headers);
}

HttpAnswer ServiceClient::authorized(const std::string& method, const std::string& target, const std::string& token,
                                     const std::optional<nlohmann::json>& body) const {
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"},
                                               {"Authorization", "Bearer " + token}};
    return request(method, target, body ? std::optional<std::string>(Json::compact(*body)) : std::nullopt, headers);
}

// Sends the bytes as they are and collects what comes back until the service closes the connection
// or the deadline passes. The deadline is set once before the write, so ten seconds cover the
// whole exchange. A failed connection gives an empty string.
std::string ServiceClient::raw(const std::string& bytes) const {
    net::io_context io;
    auto context = clientContext(caFile_);
    Stream stream(io, context);
    if (auto ec = connectTls(io, stream, port_)) return "";
    beast::error_code result;
    beast::get_lowest_layer(stream).expires_after(stepTimeout);
    net::async_write(stream, net::buffer(bytes), [&](beast::error_code ec, std::size_t) { result = ec; });
    runOnce(io);
    std::string received;
    std::array<char, 4096> chunk{};
    for (;;) {
        std::size_t got = 0;
        stream.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            result = ec;
            got = n;
        });
        runOnce(io);
        received.append(chunk.data(), got);
        if (result) break;
    }
    return received;
}

// Authenticates with the control token instead of a device token. A GET carries no body, so the
// body argument is ignored then.
HttpAnswer ServiceClient::control(const std::string& method, const std::string& action,
                                  const nlohmann::json& body) const {
    std::map<std::string, std::string> headers{{"X-Lumeno-Control-Token", controlToken_},
                                               {"Content-Type", "application/json"}};
    return request(method, "/control/" + action,
                   method == "GET" ? std::optional<std::string>() : std::optional<std::string>(Json::compact(body)),
                   headers);
}

// Members are destroyed in reverse order, so ws goes before the io_context and the TLS context it
// refers to; keep both declared above it.
struct LiveClient::Impl {
    explicit Impl(const std::filesystem::path& caFile) : ssl(clientContext(caFile)) {}
    net::io_context io;
    ssl::context ssl;
    std::unique_ptr<websocket::stream<Stream>> ws;
    beast::flat_buffer buffer;
    beast::error_code error;
};

LiveClient::LiveClient(std::uint16_t port, const std::filesystem::path& caFile)
    : port_(port), impl_(std::make_unique<Impl>(caFile)) {}

LiveClient::~LiveClient() {
    if (impl_->ws) {
        beast::error_code ignored;
        beast::get_lowest_layer(*impl_->ws).socket().close(ignored);
    }
}

// Turns the error of the last step into lastError: empty on success, "closed" when the WebSocket
// was closed, otherwise the error's own text. closeCode changes in the closed case alone, because
// reason() is filled from a received close frame.
void LiveClient::noteError() {
    auto& error = impl_->error;
    if (!error) {
        lastError.clear();
    } else if (error == websocket::error::closed) {
        lastError = "closed";
        closeCode = impl_->ws->reason().code;
    } else {
        lastError = error.message();
    }
}

bool LiveClient::connect(const std::map<std::string, std::string>& headers) {
    auto& io = impl_->io;
    // Each call makes a fresh stream, as a closed one cannot be connected again. The sending,
    // receiving, ping and close methods use it, so connect() must come first.
    impl_->ws = std::make_unique<websocket::stream<Stream>>(io, impl_->ssl);
    auto& ws = *impl_->ws;
    impl_->error = connectTls(io, ws.next_layer(), port_);
    noteError();
    if (impl_->error) return false;
    // Pongs are counted while a read processes incoming frames, so ping() does not wait for one
    // and a later receive() is needed to see it. Ping and close frames also arrive here and are
    // skipped.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
    });
    // The stream stores the decorator, so headers is captured by value.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    beast::get_lowest_layer(ws).expires_after(stepTimeout);
    ws.async_handshake(response, "127.0.0.1:" + std::to_string(port_), "/api/device/live",
                       [this](beast::error_code ec) { impl_->error = ec; });
    runOnce(io);
    noteError();
    if (impl_->error) {
        // A service that refuses sends an ordinary HTTP answer instead of the upgrade; the
        // handshake then fails, but response holds that answer.
        refusedStatus = response.result_int();
        refusedBody = response.body();
        return false;
    }
    return true;
}

void LiveClient::sendText(const std::string& text) {
    auto& ws = *impl_->ws;
    beast::get_lowest_layer(ws).expires_after(stepTimeout);
    ws.text(true);
    ws.async_write(net::buffer(text), [this](beast::error_code ec, std::size_t) { impl_->error = ec; });
    runOnce(impl_->io);
    noteError();
}

void LiveClient::send(const nlohmann::json& message) {
    sendText(Json::compact(message));
}

// Waits for one whole message. An empty result means a timeout, a close or another error, told
// apart by lastError. On a timeout tcp_stream closes the socket, so the connection is lost. A
// message that is not JSON throws, so it is not mistaken for silence.
std::optional<nlohmann::json> LiveClient::receive(std::chrono::milliseconds timeout) {
    auto& ws = *impl_->ws;
    beast::get_lowest_layer(ws).expires_after(timeout);
    ws.async_read(impl_->buffer, [this](beast::error_code ec, std::size_t) { impl_->error = ec; });
    runOnce(impl_->io);
    noteError();
    if (impl_->error) return std::nullopt;
    auto text = beast::buffers_to_string(impl_->buffer.data());
    // Reads append to the buffer, so a message left in it would run into the next one.
    impl_->buffer.consume(impl_->buffer.size());
    auto value = Json::parse(text);
    if (!value) throw std::runtime_error("not JSON: " + text);
    return *value;
}

void LiveClient::ping() {
    auto& ws = *impl_->ws;
    beast::get_lowest_layer(ws).expires_after(stepTimeout);
    ws.async_ping({}, [this](beast::error_code ec) { impl_->error = ec; });
    runOnce(impl_->io);
    noteError();
}

// Sends a close frame with the code and waits for the peer's. Success clears lastError and leaves
// closeCode as it was.
void LiveClient::close(unsigned short code) {
    auto& ws = *impl_->ws;
    beast::get_lowest_layer(ws).expires_after(stepTimeout);
    ws.async_close(websocket::close_reason(code), [this](beast::error_code ec) { impl_->error = ec; });
    runOnce(impl_->io);
    noteError();
}

// An empty stateDirectory selects a folder inside the temporary directory; a given one lets a
// later service continue with the same state. The service is started before the thread exists, so
// a failure can be thrown to the caller with no thread left to join.
RunningService::RunningService(bool autoApprove, double leaseSeconds, std::filesystem::path stateDirectory)
    : state_(stateDirectory.empty() ? directory_.path() / "state" : std::move(stateDirectory)) {
    LocalServiceOptions options;
    options.stateDirectory = state_;
    options.autoApprove = autoApprove;
    options.leaseSeconds = leaseSeconds;
    service_ = std::make_unique<LocalService>(options);
    auto status = service_->start();
    if (!status) throw std::runtime_error(status.error().localizedDescription());
    thread_ = std::thread([this] { service_->run(); });
}

// The thread uses service_ until run() returns, so it has to be stopped and joined before the
// members are destroyed.
RunningService::~RunningService() {
    service_->stop();
    thread_.join();
}

ServiceClient RunningService::client() const {
    return ServiceClient(service_->origin(), service_->caFile(), service_->controlToken());
}

std::unique_ptr<LiveClient> RunningService::liveClient() const {
    return std::make_unique<LiveClient>(service_->port(), service_->caFile());
}

std::map<std::string, std::string> RunningService::liveHeaders(const std::string& token,
                                                               const std::string& connectionId,
                                                               const std::string& captureId) {
    return {{"Authorization", "Bearer " + token},
            {"X-Lumeno-Connection", connectionId},
            {"X-Lumeno-Capture-ID", captureId},
            {"X-Lumeno-Capture-Mode", "gated"}};
}

// Pairs a device in three steps: start yields connection_id and device_secret, the control call
// approves that connection, and status exchanges both values for the token. If the last answer is
// an object without capture_token, the result is an empty string.
std::string RunningService::connectDevice(const std::string& name) const {
    auto client = this->client();
    auto start = client.json("POST", "/api/devices/start", {{"device_name", name}}).json();
    client.control("POST", "approve", {{"connection_id", start["connection_id"]}});
    auto status = client.json("POST", "/api/devices/status",
                              {{"connection_id", start["connection_id"]}, {"device_secret", start["device_secret"]}});
    return status.json().value("capture_token", "");
}

// Prepares what a live connection needs: the preference is switched on and the lease is taken
// under connectionId, which the caller must then pass to liveHeaders together with the returned
// token.
std::string RunningService::leasedDevice(const std::string& connectionId) const {
    auto token = connectDevice();
    auto client = this->client();
    client.authorized("PUT", "/api/device/preference", token, nlohmann::json{{"enabled", true}});
    client.authorized("POST", "/api/device/lease", token, nlohmann::json{{"connection_id", connectionId}});
    return token;
}

// Checks the condition before the clock, so it runs at least once, then again after pauses of 5
// ms. A slow condition is not interrupted and can overrun the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace lumeno::testing
