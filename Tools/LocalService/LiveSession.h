#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "Listener.h"
#include "LiveGrant.h"
#include "ServiceContext.h"
#include "TlsStream.h"

namespace lumeno {

class CaptureRecord;

// One live transcription socket on "/api/device/live": "ready" with the backend revision, audio
// into the capture's WAV file, "stop" → "completed", "capture.failed" → "capture.failure_received",
// every message logged with its time. Lives on the service's thread.
class LiveSession : public std::enable_shared_from_this<LiveSession> {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    LiveSession(TlsStream&& stream, ServiceContext& context, LiveGrant grant, Listener::Slot slot);

    void run(Request request);

    const std::string& connectionId() const { return grant_.connectionId; }
    const std::string& captureId() const { return grant_.captureId; }
    // Open and still streaming: it has not answered "stop" or "capture.failed" and has not been told to go.
    bool holdsStream() const { return open_ && !finished_; }

    // Closes the TCP connection at once: no close frame, no TLS goodbye.
    void drop();
    // Stops or resumes reading; while stopped, pings are not answered either.
    void setStalled(bool stalled);
    // {"type": "error", "error": {"code", "message"}}, then a close with 1011.
    void sendError(const std::string& code, const std::optional<std::string>& message);

    nlohmann::json summary() const;

private:
    void onAccept(boost::beast::error_code ec);
    void sendReady();
    void doRead();
    void onRead(boost::beast::error_code ec);
    void handle(const std::string& text);
    void protocolError(const std::string& code, const std::string& message);
    void send(const nlohmann::json& message);
    void doWrite();
    void onWrite(boost::beast::error_code ec);
    void closeAfterWrites(boost::beast::websocket::close_code code);
    void end(const nlohmann::json& entry);
    void log(nlohmann::json entry);

    boost::beast::websocket::stream<TlsStream> ws_;
    ServiceContext& context_;
    LiveGrant grant_;
    Listener::Slot slot_;
    CaptureRecord* record_ = nullptr;
    int socketNumber_ = 0;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    boost::asio::steady_timer readyTimer_;
    std::optional<boost::beast::websocket::close_code> closeCode_;
    bool open_ = false;
    bool finished_ = false;
    bool readySent_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

}  // namespace lumeno
