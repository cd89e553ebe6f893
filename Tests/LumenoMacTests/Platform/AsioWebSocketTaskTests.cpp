// The live socket over real TLS: against the local service's live endpoint, and against small
// peers for what the service never does (binary frames, silence).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "Platform/AsioWebSocketTask.h"
#include "Platform/Outcomes.h"
#include "Platform/TestPeers.h"
#include "Session/LiveProtocol.h"
#include "Support/LocalServiceProcess.h"
#include "ThreadQueue.h"
#include "Uuid.h"

namespace lumeno {
namespace {

using testing::Outcomes;
using Received = Result<WebSocketMessage>;
using Completed = std::optional<Error>;

// The base for the tests against the local service. The ids that leasedRequest stores here are the
// ones captureLog and the header checks read back, so a test calls leasedRequest before it asks
// for the log. Each test gets a fixture of its own, and with it a new loop and a new callback
// queue.
class AsioWebSocketTaskTest : public testing::LocalServiceTest {
protected:
    // A leased connection of a connected device, and the session's socket request for it.
    WebSocketRequest leasedRequest() {
        // The steps build on each other: the lease is taken for this token and this connection id,
        // and the request then carries both of them.
        token_ = service_->connectDevice();
        // The counter makes the id differ between tests: the first call gives C10FFEE, the second
        // C20FFEE.
        connectionID_ = "C" + std::to_string(++connections_) + "0FFEE";
        // A new capture id for each request keeps the log that captureLog reads down to the
        // sockets of this one test.
        captureID_ = Uuid::random().string();
        service_->takeLease(token_, connectionID_);
        return *LiveProtocol::socketRequest(service_->origin(), token_, connectionID_, captureID_);
    }

    std::shared_ptr<WebSocketTask> task(const WebSocketRequest& request, std::optional<std::string> caFile) {
        // The factory returns a callable that makes a socket from a request, and it is called here
        // at once. An empty caFile names no extra authority to trust, which the untrusted
        // certificate test relies on.
        return AsioWebSocketTask::factory(thread_, queue_, std::move(caFile))(request);
    }
    std::shared_ptr<WebSocketTask> task(const WebSocketRequest& request) { return task(request, service_->caFile()); }

    // Opens the socket and waits for the service's "ready".
    void openReady(WebSocketTask& socket) {
        // The receive takes the "ready" message off the socket, so the next receive in a test gets
        // what the service sends after it. A failed ASSERT leaves only this helper: the failure is
        // recorded and the calling test goes on.
        socket.resume();
        Outcomes<Received> received;
        socket.receive(received.callback());
        ASSERT_TRUE(received.waitFor(1));
        ASSERT_TRUE(received.at(0).ok()) << received.at(0).error().localizedDescription();
        auto decoded = LiveProtocol::decode(received.at(0).value());
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->kind, LiveProtocol::Incoming::Kind::ready);
    }

    using Log = std::vector<nlohmann::json>;

    // The service's log of this capture's sockets, once `complete` says it holds what the test needs.
    Log captureLog(const std::function<bool(const Log&)>& complete) {
        Log lines;
        // The service writes its log on its own time, so the log is polled: 200 attempts with 25
        // ms between them, about 5 seconds plus the time the control calls take.
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto report = service_->control("captures/" + captureID_, std::nullopt);
            // Without a "log" entry in the report the path is empty, the stream does not open and
            // the round sees no lines; the next round asks again.
            std::ifstream in(report.value("log", ""));
            // The file is read from its start in every round, so lines kept from the round before
            // would be counted twice.
            lines.clear();
            for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
            if (complete(lines)) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // ADD_FAILURE records the failure without returning, which an ASSERT could not do in a
        // function that returns a value. The caller then gets an empty log.
        ADD_FAILURE() << "the log of " << captureID_ << " lacks what the test waits for: " << nlohmann::json(lines).dump();
        return {};
    }

    // Counts lines, not different events: two "closed_by_client" lines count as 2. A line without
    // an "event" is looked up as the empty string, which is not in socketEnds.
    static std::size_t count(const Log& log, const std::set<std::string>& events) {
        std::size_t n = 0;
        for (const auto& line : log) n += events.count(line.value("event", "")) ? 1 : 0;
        return n;
    }
    // A client may drop the connection right after its close frame, so the service may see the end of a
    // socket as a lost connection.
    static inline const std::set<std::string> socketEnds = {"closed_by_client", "connection_lost"};

    // Static because gtest makes a new fixture object for each test; a plain member would start at
    // zero every time and repeat the ids.
    static int connections_;
    std::shared_ptr<ThreadQueue> thread_ = ThreadQueue::create("test.live");
    // A different queue from the socket's loop, so by default completions cross from one to the
    // other. Two tests below pass thread_ for both instead.
    SerialQueueRef queue_ = ThreadQueue::create("test.socket-callbacks");
    std::string token_;
    std::string connectionID_;
    std::string captureID_;
};

int AsioWebSocketTaskTest::connections_ = 0;

TEST_F(AsioWebSocketTaskTest, TheCaptureHeadersArriveWithEverySocket) {
    // One request serves both sockets, so they share a capture id and their lines gather in one
    // log: one open after the first round, two after the second.
    auto request = leasedRequest();
    for (int socketNumber = 1; socketNumber <= 2; ++socketNumber) {
        auto socket = task(request);
        openReady(*socket);
        socket->cancel(1000);
        // The wait is for as many ends as sockets so far, so the second socket opens only after
        // the service has seen the first one end.
        auto log = captureLog([&](const Log& lines) { return count(lines, socketEnds) == static_cast<std::size_t>(socketNumber); });
        int opens = 0;
        for (const auto& line : log) {
            if (line.value("event", "") != "open") continue;
            ++opens;
            EXPECT_EQ(line.value("connection_id", ""), connectionID_);
            EXPECT_EQ(line.value("capture_mode", ""), "gated");
        }
        EXPECT_EQ(opens, socketNumber);
    }
}

TEST_F(AsioWebSocketTaskTest, SendPingAndStop) {
    auto socket = task(leasedRequest());
    openReady(*socket);
    Outcomes<Completed> pongs;
    // Two pings are under way at once, and each has to get a completion of its own.
    socket->sendPing(pongs.callback());
    socket->sendPing(pongs.callback());
    Outcomes<Completed> sent;
    socket->send(LiveProtocol::frameText(LiveProtocol::heartbeat()), sent.callback());
    // The stop makes the service answer with "completed", which is what the receive below waits
    // for.
    socket->send(LiveProtocol::frameText(LiveProtocol::stop()), sent.callback());
    Outcomes<Received> received;
    socket->receive(received.callback());
    ASSERT_TRUE(pongs.waitFor(2));
    ASSERT_TRUE(sent.waitFor(2));
    ASSERT_TRUE(received.waitFor(1));
    // A completion carries an optional error, so an empty one means success.
    EXPECT_FALSE(pongs.at(0));
    EXPECT_FALSE(pongs.at(1));
    EXPECT_FALSE(sent.at(0));
    EXPECT_FALSE(sent.at(1));
    ASSERT_TRUE(received.at(0).ok());
    EXPECT_EQ(LiveProtocol::decode(received.at(0).value())->kind, LiveProtocol::Incoming::Kind::completed);
    // captureLog returns an empty log when it gives up, so a log that is not empty shows that the
    // heartbeat reached the service.
    EXPECT_FALSE(captureLog([](const Log& lines) {
        for (const auto& line : lines) {
            if (line.value("type", "") == "capture.heartbeat") return true;
        }
        return false;
    }).empty());
}

// The application runs each session's sockets on the session's own queue: completions then go to the
// loop they came from, still each on its own turn, in order.
TEST_F(AsioWebSocketTaskTest, ASocketOnItsCallbackQueueCompletesThere) {
    // With thread_ given both as the loop and as the callback queue, completions stay on the loop.
    auto socket = AsioWebSocketTask::factory(thread_, thread_, service_->caFile())(leasedRequest());
    openReady(*socket);
    Outcomes<std::string> order;
    // The inner lambda takes const auto& so that it serves sends and receives alike, whose
    // completions have different arguments. A completion off the loop adds " elsewhere" to its
    // entry, so the comparison of the list checks the thread as well as the order.
    auto noted = [this, record = order.callback()](std::string what) {
        return [this, record, what](const auto&) { record(what + (thread_->isCurrent() ? "" : " elsewhere")); };
    };
    // Everything is asked for within one turn of the loop. A completion called from inside send or
    // receive would be noted before "asked"; one that gets its own turn comes after it.
    thread_->sync([&] {
        socket->send(LiveProtocol::frameText(LiveProtocol::heartbeat()), noted("sent heartbeat"));
        socket->send(LiveProtocol::frameText(LiveProtocol::stop()), noted("sent stop"));
        socket->receive(noted("received"));
        order.callback()("asked");
    });
    ASSERT_TRUE(order.waitFor(4));
    EXPECT_EQ(order.values(), (std::vector<std::string>{"asked", "sent heartbeat", "sent stop", "received"}));
}

// The session's pump: on the loop's own thread, each send's completion sends the next frame from inside
// itself. Every frame completes once, on the loop, and the service gets them all in order.
TEST_F(AsioWebSocketTaskTest, ACompletionThatSendsTheNextFrameKeepsTheOrder) {
    auto socket = AsioWebSocketTask::factory(thread_, thread_, service_->caFile())(leasedRequest());
    openReady(*socket);
    constexpr int frames = 6;
    Outcomes<int> completed;
    // Index 0 to 5 sends audio of 2, 4, 6, 8, 10 and 12 bytes, index 6 sends the stop and ends the
    // chain. The function refers to itself and to the test's locals by reference, so it has to
    // outlive the last completion; the wait below sees to that.
    std::function<void(int)> sendFrom = [&](int index) {
        const std::string text = index < frames
                                     ? LiveProtocol::audioAppend(std::string(2 * (index + 1), '\x01'), 1.0, 2.0)
                                     : LiveProtocol::frameText(LiveProtocol::stop());
        socket->send(text, [&, index, record = completed.callback()](const Completed& error) {
            EXPECT_TRUE(thread_->isCurrent());
            EXPECT_FALSE(error);
            // The index is noted before the next send is asked for, so the list holds n before n +
            // 1 can complete.
            record(index);
            if (index < frames) sendFrom(index + 1);
        });
    };
    // The first send starts on the loop too, so the whole chain runs on that one thread.
    thread_->sync([&] { sendFrom(0); });
    // Six audio frames and the stop make seven completions, 0 to 6.
    ASSERT_TRUE(completed.waitFor(frames + 1));
    std::vector<int> expected(frames + 1);
    for (int i = 0; i <= frames; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(completed.values(), expected);

    // The stop is the last frame sent, so once it is in the log the audio frames before it are
    // there too.
    auto log = captureLog([](const Log& lines) {
        for (const auto& line : lines) {
            if (line.value("type", "") == "stop") return true;
        }
        return false;
    });
    std::vector<std::size_t> audio;
    for (const auto& line : log) {
        if (line.value("type", "") == "input_audio_buffer.append") audio.push_back(line.value("audio_bytes", std::size_t{0}));
    }
    // Every frame has a different size, so a lost, repeated or swapped frame changes this list.
    EXPECT_EQ(audio, (std::vector<std::size_t>{2, 4, 6, 8, 10, 12}));
    thread_->sync([&] { socket->cancel(1000); });
}

TEST_F(AsioWebSocketTaskTest, GoingAwayReachesTheServerAndEndsPendingWork) {
    auto socket = task(leasedRequest());
    openReady(*socket);
    Outcomes<Received> received;
    socket->receive(received.callback());
    // The receive is still waiting, since the service has nothing to say after "ready"; the cancel
    // has to complete it instead of leaving it open.
    socket->cancel(1001);
    ASSERT_TRUE(received.waitFor(1));
    ASSERT_FALSE(received.at(0).ok());
    EXPECT_EQ(received.at(0).error().code(), URLError::cancelled);
    // A close code the service reports must be 1001 (it reports none for a connection it saw lost).
    std::optional<nlohmann::json> end;
    for (const auto& line : captureLog([](const Log& lines) { return count(lines, socketEnds) == 1; })) {
        auto event = line.value("event", "");
        // The line is copied, because the log lives only as long as the loop.
        if (event == "closed_by_client" || event == "connection_lost") end = line;
    }
    ASSERT_TRUE(end);
    if (end->contains("close_code")) {
        EXPECT_EQ((*end)["close_code"], 1001) << end->dump();
    }
    // After the cancel everything completes at once, with the same error.
    Outcomes<Completed> sent;
    socket->send("{}", sent.callback());
    ASSERT_TRUE(sent.waitFor(1));
    ASSERT_TRUE(sent.at(0));
    EXPECT_EQ(sent.at(0)->code(), URLError::cancelled);
}

TEST_F(AsioWebSocketTaskTest, ADroppedConnectionIsARetryableInterruption) {
    auto socket = task(leasedRequest());
    openReady(*socket);
    Outcomes<Received> received;
    // The receive is already waiting when the service drops the connection, so the drop itself has
    // to complete it.
    socket->receive(received.callback());
    Outcomes<Completed> pong;
    service_->control("live/drop");
    ASSERT_TRUE(received.waitFor(1));
    ASSERT_FALSE(received.at(0).ok());
    const Error error = received.at(0).error();
    // The drop may show up in either of two forms, and both count as an interruption worth a
    // retry.
    const bool retryableUrl = error.domain() == Error::urlDomain && error.code() == URLError::networkConnectionLost;
    const bool retryablePosix = error.domain() == Error::posixDomain && error.code() == ENOTCONN;
    EXPECT_TRUE(retryableUrl || retryablePosix) << error.domain() << " " << error.code();
    // A ping on the dead socket must complete with an error instead of waiting for a pong. Which
    // error it is stays open.
    socket->sendPing(pong.callback());
    ASSERT_TRUE(pong.waitFor(1));
    EXPECT_TRUE(pong.at(0));
}

TEST_F(AsioWebSocketTaskTest, ARefusedUpgradeIsABadServerResponse) {
    auto request = leasedRequest();
    for (auto& [name, value] : request.headers) {
        // The loop takes the headers by reference, so this changes the request itself. The lease
        // and the ids stay good, and only the token gives the service a reason to refuse.
        if (name == "Authorization") value = "Bearer not-a-token";
    }
    auto socket = task(request);
    socket->resume();
    Outcomes<Received> received;
    // resume reports nothing itself, so the refusal surfaces through the first receive.
    socket->receive(received.callback());
    ASSERT_TRUE(received.waitFor(1));
    ASSERT_FALSE(received.at(0).ok());
    EXPECT_EQ(received.at(0).error().domain(), Error::urlDomain);
    EXPECT_EQ(received.at(0).error().code(), URLError::badServerResponse) << received.at(0).error().localizedDescription();
}

TEST_F(AsioWebSocketTaskTest, TheResourceTimeOutEndsTheSocket) {
    auto request = leasedRequest();
    // This limit also runs on a socket that is open and idle, so "ready" has to arrive within the
    // half second, and the receive after it is what times out.
    request.resourceTimeout = 0.5;
    auto socket = task(request);
    openReady(*socket);
    Outcomes<Received> received;
    socket->receive(received.callback());
    ASSERT_TRUE(received.waitFor(1));
    ASSERT_FALSE(received.at(0).ok());
    EXPECT_EQ(received.at(0).error().code(), URLError::timedOut);
}

TEST_F(AsioWebSocketTaskTest, AnUntrustedCertificateIsRefused) {
    // Without the service's CA file the client has no authority that vouches for its certificate;
    // the rest is the same as in the tests that connect.
    auto socket = task(leasedRequest(), std::nullopt);
    socket->resume();
    Outcomes<Received> received;
    socket->receive(received.callback());
    ASSERT_TRUE(received.waitFor(1));
    ASSERT_FALSE(received.at(0).ok());
    EXPECT_EQ(received.at(0).error().code(), URLError::serverCertificateUntrusted);
}

TEST(AsioWebSocketTaskPeers, EarlyFramesAreHeldInOrderTextAndBinary) {
    auto certificate = testing::TestCertificate::make();
    ASSERT_TRUE(certificate);
    // The flag in front of each frame says whether it is binary: only the second is, as the
    // expected kinds below show.
    testing::ScriptedWebSocketPeer peer(*certificate, {{false, R"({"type":"ready"})"},
                                                       {true, R"({"type":"completed"})"},
                                                       {false, "third"}});
    auto thread = ThreadQueue::create("test.live");
    WebSocketRequest request;
    request.url = peer.url();
    auto socket = AsioWebSocketTask::factory(thread, ThreadQueue::create("test.socket-callbacks"),
                                           certificate->certificateFile())(request);
    socket->resume();
    // Frames travel in order, so by the pong every frame sent before it has arrived.
    Outcomes<Completed> pong;
    socket->sendPing(pong.callback());
    ASSERT_TRUE(pong.waitFor(1));
    ASSERT_FALSE(pong.at(0));
    Outcomes<Received> received;
    // The frames came in before anyone asked for them, so these receives are served from what the
    // socket held back.
    for (int i = 0; i < 3; ++i) socket->receive(received.callback());
    ASSERT_TRUE(received.waitFor(3));
    std::vector<WebSocketMessage> expected = {{WebSocketMessage::Kind::text, R"({"type":"ready"})"},
                                              {WebSocketMessage::Kind::binary, R"({"type":"completed"})"},
                                              {WebSocketMessage::Kind::text, "third"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(received.at(i).ok());
        EXPECT_EQ(received.at(i).value(), expected[i]);
    }
    // A protocol message decodes the same from a binary frame as from a text one.
    EXPECT_EQ(LiveProtocol::decode(received.at(1).value())->kind, LiveProtocol::Incoming::Kind::completed);

    socket->cancel(1001);
    // The close frame reaches the peer some time after cancel returns, so the peer is polled for
    // up to about 5 seconds.
    for (int attempt = 0; attempt < 200 && peer.closeCodes().empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(peer.closeCodes(), std::vector<int>{1001});
}

// A certificate the client trusts, but for another name than the one it connects to, is refused.
TEST(AsioWebSocketTaskPeers, ACertificateForAnotherHostIsRefused) {
    // The certificate's own file is also given as the CA file below, so trust is not the obstacle
    // and only the name is left to fail.
    auto certificate = testing::TestCertificate::make("DNS:elsewhere.example");
    ASSERT_TRUE(certificate);
    testing::ScriptedWebSocketPeer peer(*certificate, {{false, R"({"type":"ready"})"}});
    WebSocketRequest request;
    request.url = peer.url();
    auto socket = AsioWebSocketTask::factory(ThreadQueue::create("test.live"), ThreadQueue::create("test.socket-callbacks"),
                                             certificate->certificateFile())(request);
    socket->resume();
    Outcomes<Received> received;
    socket->receive(received.callback());
    ASSERT_TRUE(received.waitFor(1));
    ASSERT_FALSE(received.at(0).ok());
    EXPECT_EQ(received.at(0).error().code(), URLError::serverCertificateUntrusted)
        << received.at(0).error().localizedDescription();
}

TEST(AsioWebSocketTaskPeers, ASilentServerTimesOutTheHandshake) {
    auto certificate = testing::TestCertificate::make();
    ASSERT_TRUE(certificate);
    testing::RecordingHttpsPeer silent(*certificate, 200, "", true);
    auto thread = ThreadQueue::create("test.live");
    WebSocketRequest request;
    request.url = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/api/device/live";
    // Here the limit is on the opening of the socket, unlike resourceTimeout above, which ended an
    // open one.
    request.timeout = 0.3;
    auto socket = AsioWebSocketTask::factory(thread, ThreadQueue::create("test.socket-callbacks"),
                                           certificate->certificateFile())(request);
    socket->resume();
    Outcomes<Completed> sent;
    // The send is asked for before the socket is open, so it waits for the handshake and has to
    // fail with the handshake's error.
    socket->send("{}", sent.callback());
    ASSERT_TRUE(sent.waitFor(1));
    ASSERT_TRUE(sent.at(0));
    EXPECT_EQ(sent.at(0)->domain(), Error::urlDomain);
    EXPECT_EQ(sent.at(0)->code(), URLError::timedOut);
}

}  // namespace
}  // namespace lumeno
