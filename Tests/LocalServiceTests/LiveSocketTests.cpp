#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Base64.h"
#include "ServiceClient.h"
#include "WaveFile.h"

namespace lumeno::testing {
namespace {

constexpr const char* connection = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* capture = "4F8B2C1E-0000-4000-8000-00000000CAFE";

nlohmann::json append(const std::string& pcm, double endedAt) {
    return {{"type", "input_audio_buffer.append"}, {"audio", Base64::encode(pcm)}, {"device_audio_ended_at", endedAt}};
}

std::vector<nlohmann::json> logLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

class LiveSocket : public ::testing::Test {
protected:
    RunningService running;
    ServiceClient client = running.client();
    std::string token = running.leasedDevice(connection);

    std::unique_ptr<LiveClient> open(const std::string& captureId = capture) {
        auto live = running.liveClient();
        EXPECT_TRUE(live->connect(RunningService::liveHeaders(token, connection, captureId))) << live->refusedBody;
        return live;
    }
    std::unique_ptr<LiveClient> openReady(const std::string& captureId = capture) {
        auto live = open(captureId);
        auto ready = live->receive();
        EXPECT_TRUE(ready && (*ready)["type"] == "ready") << live->lastError;
        return live;
    }
};

TEST_F(LiveSocket, ReadyAppendStopCompletedAndTheAudioIsStoredPerCapture) {
    auto revision = client.controlState()["backend_revision"];
    auto live = open();
    auto ready = live->receive();
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, nlohmann::json({{"type", "ready"}, {"backend_revision", revision}}));

    std::string first("\x01\x00\x02\x00\xff\x7f", 6);
    std::string second(4800, '\x11');
    live->send(append(first, 1765000000.25));
    live->send({{"type", "capture.pause"}});
    live->send({{"type", "capture.heartbeat"}});
    live->send({{"type", "something.new"}});
    live->ping();
    live->send({{"type", "stop"}});
    auto completed = live->receive();
    ASSERT_TRUE(completed) << live->lastError;
    EXPECT_EQ(*completed, nlohmann::json({{"type", "completed"}}));
    EXPECT_EQ(live->pongs, 1) << "the ping was answered";
    live->close(1000);
    ASSERT_TRUE(eventually([&] { return client.controlState()["live_sockets"].empty(); }));

    // A second socket of the same capture continues the same WAV file.
    auto again = openReady();
    again->send(append(second, 1765000001.5));
    again->send({{"type", "stop"}});
    ASSERT_TRUE(again->receive());
    again->close(1000);

    auto folder = running.state() / "captures" / capture;
    auto samples = WaveFile::readSamples(folder / "audio.wav");
    ASSERT_TRUE(samples) << samples.error().localizedDescription();
    EXPECT_EQ(*samples, first + second);

    auto report = client.control("GET", std::string("captures/") + capture).json();
    EXPECT_EQ(report["audio_bytes"], first.size() + second.size());
    EXPECT_EQ(report["sockets"], 2);
    EXPECT_EQ(report["messages"]["input_audio_buffer.append"], 2);
    EXPECT_EQ(report["messages"]["stop"], 2);
    EXPECT_EQ(report["messages"]["capture.pause"], 1);

    ASSERT_TRUE(eventually([&] { return client.controlState()["live_sockets"].empty(); }));
    auto lines = logLines(folder / "messages.jsonl");
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> kinds;
    for (const auto& line : lines) {
        EXPECT_TRUE(line["at"].is_number());
        kinds.push_back(line["direction"].get<std::string>() + ":" +
                        (line.contains("type") ? line["type"].get<std::string>() : line["event"].get<std::string>()));
    }
    std::vector<std::string> firstSocket(kinds.begin(), kinds.begin() + 10);
    EXPECT_EQ(firstSocket, (std::vector<std::string>{"event:open", "sent:ready", "received:input_audio_buffer.append",
                                                      "received:capture.pause", "received:capture.heartbeat",
                                                      "received:something.new", "received:stop", "sent:completed",
                                                      "event:closed_by_client", "event:open"}));
    EXPECT_EQ(lines[2]["audio_bytes"], first.size());
    EXPECT_EQ(lines[2]["device_audio_ended_at"], 1765000000.25);
    EXPECT_EQ(lines[8]["close_code"], 1000);
}

TEST_F(LiveSocket, CaptureFailedIsAcknowledged) {
    auto live = openReady();
    live->sendText(R"({"type":"capture.failed","code":"audio_5"})");
    auto answer = live->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, nlohmann::json({{"type", "capture.failure_received"}}));
    auto report = client.control("GET", std::string("captures/") + capture).json();
    EXPECT_EQ(report["failure_codes"], nlohmann::json({"audio_5"}));
}

TEST_F(LiveSocket, OneStreamPerConnection) {
    auto first = openReady();
    auto second = open("SECOND-CAPTURE");
    auto busy = second->receive();
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)["type"], "error");
    EXPECT_EQ((*busy)["error"]["code"], "stream_busy");
    EXPECT_FALSE(second->receive());
    EXPECT_EQ(second->closeCode, 1013);

    // Once the first has completed, the connection is free again, even before it closes.
    first->send({{"type", "stop"}});
    ASSERT_TRUE(first->receive());
    auto third = openReady("THIRD-CAPTURE");

    // With the replace policy a new socket takes over and the old one is cut off.
    client.control("POST", "live/busy", {{"replace", true}});
    auto fourth = openReady("FOURTH-CAPTURE");
    EXPECT_FALSE(third->receive());
    EXPECT_NE(third->lastError, "closed") << "cut off without a close frame";
}

TEST_F(LiveSocket, UpgradeChecksTokenLeaseAndHeaders) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        unsigned status;
        const char* code;
    };
    auto good = RunningService::liveHeaders(token, connection, capture);
    auto without = [&](const std::string& name) {
        auto headers = good;
        headers.erase(name);
        return headers;
    };
    auto with = [&](const std::string& name, const std::string& value) {
        auto headers = good;
        headers[name] = value;
        return headers;
    };
    const std::vector<Case> cases = {
        {"no token", without("Authorization"), 401, "unauthorized"},
        {"unknown token", with("Authorization", "Bearer lu_capture_forged"), 401, "invalid_token"},
        {"no connection", without("X-Lumeno-Connection"), 400, "invalid_request"},
        {"connection without lease", with("X-Lumeno-Connection", "FEEDFACE"), 409, "lease_expired"},
        {"no capture identifier", without("X-Lumeno-Capture-ID"), 400, "invalid_request"},
        {"capture identifier with a path", with("X-Lumeno-Capture-ID", "../x"), 400, "invalid_request"},
    };
    for (const auto& test : cases) {
        auto live = running.liveClient();
        EXPECT_FALSE(live->connect(test.headers)) << test.name;
        EXPECT_EQ(live->refusedStatus, test.status) << test.name;
        EXPECT_EQ(nlohmann::json::parse(live->refusedBody, nullptr, false)["code"], test.code) << test.name;
    }
    EXPECT_EQ(client.request("GET", "/api/device/live").status, 426u);
}

TEST_F(LiveSocket, MalformedMessagesGetAnErrorAndACloseCode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "invalid_message"},
        {"[1,2]", "invalid_message"},
        {R"({"type":5})", "invalid_message"},
        {R"({"type":"input_audio_buffer.append","audio":"AA=="})", "invalid_audio"},  // one byte: not 16-bit PCM
        {R"({"type":"input_audio_buffer.append","audio":"!!"})", "invalid_audio"},
        {R"({"type":"input_audio_buffer.append"})", "invalid_audio"},
    };
    for (const auto& [text, code] : cases) {
        auto live = openReady();
        live->sendText(text);
        auto error = live->receive();
        ASSERT_TRUE(error) << text;
        EXPECT_EQ((*error)["type"], "error") << text;
        EXPECT_EQ((*error)["error"]["code"], code) << text;
        EXPECT_FALSE(live->receive());
        EXPECT_EQ(live->closeCode, 1007) << text;
    }
    // A frame over the limit closes the socket with 1009; the service carries on.
    auto live = openReady();
    live->sendText(std::string((1 << 20) + 1, ' '));
    EXPECT_FALSE(live->receive());
    EXPECT_EQ(live->closeCode, 1009);
    openReady();
}

}  // namespace
}  // namespace lumeno::testing
