/*
 * Drives one WebSocket from handshake to close as a chain of asynchronous operations, whose
 * handlers hold a shared pointer to the session. Reads run one at a time: doRead() starts one,
 * onRead() passes the text to handle() and starts the next. Replies go through send() into a queue
 * that doWrite() and onWrite() drain one by one, and a close waits until that queue is empty. The
 * flags decide which steps are still allowed: finished_ ends streaming, while closing_ and ended_
 * end sending. A failed read or drop() leads to end(), which takes effect once.
 */
#include "LiveSession.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cmath>

#include "Base64.h"
#include "CaptureRecord.h"
#include "FaultPlan.h"
#include "Json.h"
#include "LiveHub.h"
#include "ServiceRecorder.h"
#include "ServiceState.h"

namespace lumeno {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {
constexpr std::size_t maxMessageBytes = 1 << 20;
constexpr std::size_t maxLoggedMessageBytes = 4096;
}  // namespace

LiveSession::LiveSession(TlsStream&& stream, ServiceContext& context, LiveGrant grant, Listener::Slot slot)
    : ws_(std::move(stream)), context_(context), grant_(std::move(grant)), slot_(std::move(slot)),
      readyTimer_(context.io) {}

void LiveSession::run(Request request) {
    // The WebSocket layer has its own timeouts, and a deadline left on the TCP stream would still
    // fire during the session.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(beast::http::field::server, "LumenoLocalService"); }));
    ws_.read_message_max(maxMessageBytes);
    ws_.async_accept(request, beast::bind_front_handler(&LiveSession::onAccept, shared_from_this()));
}

void LiveSession::log(nlohmann::json entry) {
    // Without a successful handshake there is no capture record, so there is nowhere to log.
    if (!record_) return;
    entry["socket"] = socketNumber_;
    record_->log(std::move(entry));
}

void LiveSession::onAccept(beast::error_code ec) {
    if (ec) return;  // the handshake failed; nothing was opened
    open_ = true;
    record_ = &context_.recorder.capture(grant_.captureId);
    socketNumber_ = record_->socketOpened(grant_.connectionId);
    log({{"direction", "event"},
         {"event", "open"},
         {"connection_id", grant_.connectionId},
         {"capture_mode", grant_.captureMode}});

    // Look for a holder before joining the hub: open_ is already true and finished_ still false,
    // so afterwards the search could return this very session.
    auto holder = context_.hub.holder(grant_.connectionId);
    context_.hub.add(shared_from_this());
    // Reading starts before "ready" goes out, so early audio is taken too and logged with
    // "before_ready" true. The paths below that refuse the socket also need this read, since it is
    // what notices the end of the connection.
    doRead();
    if (holder) {
        if (context_.faults.replaceBusyStream) {
            holder->drop();
            log({{"direction", "event"}, {"event", "replaced_busy_stream"}});
        } else {
            // Set before the error is sent, so that this socket does not count as a holder while
            // its reply and close are under way. send() does not look at finished_, so the error
            // still goes out.
            finished_ = true;
            send({{"type", "error"},
                  {"error",
                   {{"code", "stream_busy"}, {"message", "Another live socket is streaming for this connection"}}}});
            closeAfterWrites(websocket::close_code::try_again_later);
            return;
        }
    }
    // The exchange clears the planned error as it is taken, so it hits one socket. A socket
    // refused as busy has returned above and leaves it for the next.
    if (auto error = std::exchange(context_.faults.nextSocketError, std::nullopt)) {
        finished_ = true;
        send(*error);
        closeAfterWrites(websocket::close_code::internal_error);
        return;
    }
    if (context_.faults.readyDelayMs > 0) {
        readyTimer_.expires_after(std::chrono::milliseconds(context_.faults.readyDelayMs));
        readyTimer_.async_wait([self = shared_from_this()](beast::error_code waitError) {
            if (!waitError) self->sendReady();
        });
    } else {
        sendReady();
    }
}

void LiveSession::sendReady() {
    // A delayed "ready" can come due after a "stop", an error or a drop, so the state is checked
    // again here.
    if (!open_ || closing_ || readySent_ || finished_) return;
    readySent_ = true;
    send({{"type", "ready"}, {"backend_revision", context_.state.backendRevision()}});
}

void LiveSession::doRead() {
    // A Beast stream allows one pending read at a time, and reading_ keeps to that when
    // setStalled(false) is called during a read. With stallReads on, the chain of reads stops
    // here.
    if (!open_ || reading_ || ended_ || context_.faults.stallReads) return;
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void LiveSession::onRead(beast::error_code ec) {
    reading_ = false;
    if (ec) {
        // Beast reports "closed" after a proper close handshake, and closing_ tells which side
        // began it. Other errors count as a lost connection.
        if (ec == websocket::error::closed) {
            end({{"event", closing_ ? "closed_by_service" : "closed_by_client"}, {"close_code", ws_.reason().code}});
        } else {
            end({{"event", "connection_lost"}, {"error", ec.message()}});
        }
        return;
    }
    // Copy the text out before emptying the buffer, because the next message is read into the same
    // one.
    auto text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    handle(text);
    doRead();
}

void LiveSession::handle(const std::string& text) {
    auto message = Json::parse(text);
    if (!message || !message->is_object() || !message->contains("type") || !(*message)["type"].is_string()) {
        log({{"direction", "received"}, {"type", nullptr}, {"bytes", text.size()}, {"invalid", true}});
        protocolError("invalid_message", "Messages must be JSON objects with a string \"type\"");
        return;
    }
    auto type = (*message)["type"].get<std::string>();
    if (record_) record_->countMessage(type);

    if (type == "input_audio_buffer.append") {
        auto audio = message->find("audio");
        std::optional<std::string> pcm;
        if (audio != message->end() && audio->is_string()) pcm = Base64::decode(audio->get<std::string>());
        nlohmann::json entry = {{"direction", "received"}, {"type", type}};
        for (const char* key : {"device_speech_started_at", "device_audio_ended_at"}) {
            if (message->contains(key)) entry[key] = (*message)[key];
        }
        // A sample takes two bytes: 4 decoded bytes pass as two samples, 3 are refused. Missing,
        // non-string or undecodable audio leaves pcm empty and ends here as well.
        if (!pcm || pcm->size() % 2 != 0) {
            entry["invalid"] = true;
            log(entry);
            protocolError("invalid_audio", "\"audio\" must be Base64 of 16-bit PCM (an even number of bytes)");
            return;
        }
        entry["audio_bytes"] = pcm->size();
        entry["before_ready"] = !readySent_;
        log(entry);
        if (record_) record_->appendAudio(*pcm);
        return;
    }

    nlohmann::json entry = {{"direction", "received"}, {"type", type}};
    // A text of 4096 bytes is logged whole, while one of 5000 bytes is logged just as "bytes":
    // 5000.
    if (text.size() <= maxLoggedMessageBytes) {
        entry["message"] = *message;
    } else {
        entry["bytes"] = text.size();
    }
    log(entry);

    if (type == "stop") {
        // A second "stop", or one after a failure, gets no answer. The first does not close the
        // socket either, so reading goes on.
        if (finished_) return;
        finished_ = true;
        send({{"type", "completed"}});
    } else if (type == "capture.failed") {
        if (finished_) return;
        auto code = message->find("code");
        if (record_)
            record_->noteFailureCode(code != message->end() && code->is_string() ? code->get<std::string>() : "");
        finished_ = true;
        send({{"type", "capture.failure_received"}});
    }
    // "capture.pause", "capture.heartbeat" and anything else are only recorded.
}

void LiveSession::protocolError(const std::string& code, const std::string& message) {
    finished_ = true;
    send({{"type", "error"}, {"error", {{"code", code}, {"message", message}}}});
    closeAfterWrites(websocket::close_code::bad_payload);
}

void LiveSession::sendError(const std::string& code, const std::optional<std::string>& message) {
    if (!open_ || closing_) return;
    nlohmann::json error = {{"code", code}};
    if (message) error["message"] = *message;
    finished_ = true;
    send({{"type", "error"}, {"error", error}});
    closeAfterWrites(websocket::close_code::internal_error);
}

void LiveSession::send(const nlohmann::json& message) {
    // A message queued after closeAfterWrites() still goes out ahead of the close frame, as long
    // as the queue has not run empty.
    if (!open_ || closing_ || ended_) return;
    log({{"direction", "sent"}, {"type", message.value("type", "")}, {"message", message}});
    outbox_.push_back(Json::compact(message));
    if (!writing_) doWrite();
}

void LiveSession::doWrite() {
    if (outbox_.empty()) {
        if (closeCode_ && !closing_) {
            closing_ = true;
            ws_.async_close(*closeCode_, [self = shared_from_this()](beast::error_code) {
                // The read that is still pending ends the session when the close completes.
            });
        }
        return;
    }
    writing_ = true;
    ws_.text(true);
    // Asio does not copy the buffer, so the string stays at the front until onWrite() pops it.
    // Adding to the back of a deque leaves references to its elements valid.
    ws_.async_write(boost::asio::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

void LiveSession::onWrite(beast::error_code ec) {
    writing_ = false;
    if (ec) {
        outbox_.clear();
        return;  // the pending read reports the loss
    }
    outbox_.pop_front();
    doWrite();
}

void LiveSession::closeAfterWrites(websocket::close_code code) {
    // The first close code wins. If a write is running, onWrite() comes back to doWrite(), which
    // starts the close once the queue is empty.
    if (closeCode_) return;
    closeCode_ = code;
    if (!writing_) doWrite();
}

void LiveSession::drop() {
    if (ended_) return;
    readyTimer_.cancel();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Closing the socket makes pending operations fail later. Ending the session now means that
    // the end() called from onRead() finds ended_ set and logs no second event.
    end({{"event", "dropped_by_service"}});
}

void LiveSession::setStalled(bool stalled) {
    // stallReads must already be off at this point, or doRead() returns at once. Stalling needs no
    // action: a read that is pending completes, and the next one is not started.
    if (!stalled) doRead();
}

void LiveSession::end(const nlohmann::json& entry) {
    if (ended_) return;
    ended_ = true;
    open_ = false;
    readyTimer_.cancel();
    auto line = entry;
    line["direction"] = "event";
    log(line);
    // Comes last because it gives up the hub's ownership; the caller must hold its own reference
    // to the session until end() returns.
    context_.hub.remove(this);
}

nlohmann::json LiveSession::summary() const {
    return {{"connection_id", grant_.connectionId},
            {"capture_id", grant_.captureId},
            {"socket", socketNumber_},
            {"ready_sent", readySent_},
            {"streaming", holdsStream()},
            {"reading", reading_}};
}

}  // namespace lumeno
