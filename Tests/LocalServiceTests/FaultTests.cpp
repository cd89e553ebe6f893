#include <gtest/gtest.h>

#include "Base64.h"
#include "ServiceClient.h"

namespace lumeno::testing {
namespace {

constexpr const char* connection = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* capture = "4F8B2C1E-0000-4000-8000-00000000CAFE";

class Faults : public ::testing::Test {
protected:
    RunningService running;
    ServiceClient client = running.client();
    std::string token = running.leasedDevice(connection);

    std::unique_ptr<LiveClient> open() {
        auto live = running.liveClient();
        EXPECT_TRUE(live->connect(RunningService::liveHeaders(token, connection, capture))) << live->refusedBody;
        return live;
    }
    std::unique_ptr<LiveClient> openReady() {
        auto live = open();
        auto ready = live->receive();
        EXPECT_TRUE(ready && (*ready)["type"] == "ready") << live->lastError;
        return live;
    }
    nlohmann::json onlySocket() {
        auto sockets = client.controlState()["live_sockets"];
        return sockets.size() == 1 ? sockets[0] : nlohmann::json();
    }
};

TEST_F(Faults, ControlNeedsTheControlToken) {
    ServiceClient stranger(std::string("https://127.0.0.1:") + std::to_string(client.port()), client.caFile(),
                           "wrong-token-wrong-token");
    auto refused = stranger.control("POST", "feed", {{"enabled", false}});
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(client.request("GET", "/control/state").status, 401u);
    EXPECT_EQ(client.controlState()["feed"]["enabled"], true);
    EXPECT_EQ(client.control("POST", "no-such-thing").status, 404u);
    EXPECT_EQ(client.control("POST", "feed", {{"enabled", "off"}}).status, 400u);
}

TEST_F(Faults, DropClosesLiveSocketsWithoutACloseFrame) {
    auto live = openReady();
    auto dropped = client.control("POST", "live/drop").json();
    EXPECT_EQ(dropped["dropped"], 1);
    EXPECT_FALSE(live->receive());
    EXPECT_FALSE(live->lastError.empty());
    EXPECT_NE(live->lastError, "closed");
    EXPECT_TRUE(client.controlState()["live_sockets"].empty());
}

TEST_F(Faults, StalledSocketsStopReadingUntilResumed) {
    auto live = openReady();
    client.control("POST", "live/stall", {{"enabled", true}});
    live->send({{"type", "capture.heartbeat"}});  // the read already waiting takes this one, then reading stops
    ASSERT_TRUE(eventually([&] { return onlySocket()["reading"] == false; })) << client.controlState().dump();
    live->ping();
    live->send({{"type", "stop"}});
    client.control("POST", "live/stall", {{"enabled", false}});
    auto completed = live->receive();
    ASSERT_TRUE(completed) << live->lastError;
    EXPECT_EQ((*completed)["type"], "completed");
    EXPECT_EQ(live->pongs, 1) << "the ping waited for the reading to resume";
}

TEST_F(Faults, ReadyCanBeDelayed) {
    client.control("POST", "live/ready-delay", {{"ms", 600000}});
    auto live = open();
    live->send({{"type", "stop"}});
    auto first = live->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "completed") << "no ready came first";
    EXPECT_EQ(onlySocket()["ready_sent"], false);

    client.control("POST", "live/ready-delay", {{"ms", 1}});
    live->close();
    ASSERT_TRUE(eventually([&] { return client.controlState()["live_sockets"].empty(); }));
    openReady();
}

TEST_F(Faults, ErrorsOnTheLiveSocketNowOrOnTheNextOne) {
    auto live = openReady();
    auto sent = client.control("POST", "live/error", {{"code", "provider_retry"}}).json();
    EXPECT_EQ(sent["sent"], 1);
    auto error = live->receive();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, nlohmann::json({{"type", "error"}, {"error", {{"code", "provider_retry"}}}}));
    EXPECT_FALSE(live->receive());
    EXPECT_EQ(live->closeCode, 1011);

    client.control("POST", "live/error", {{"code", "stream_busy"}, {"message", "Still held"}, {"when", "next"}});
    auto next = open();
    auto first = next->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              nlohmann::json({{"type", "error"}, {"error", {{"code", "stream_busy"}, {"message", "Still held"}}}}));
    EXPECT_FALSE(next->receive());
    ASSERT_TRUE(eventually([&] { return client.controlState()["live_sockets"].empty(); }));
    openReady();  // only the next socket was affected
}

TEST_F(Faults, RefusedConnectionsComeBackAfterTheWindow) {
    ASSERT_EQ(client.control("POST", "refuse", {{"ms", 300}}).status, 200u);
    auto refused = client.request("GET", "/client-version.json");
    EXPECT_EQ(refused.status, 0u);
    EXPECT_FALSE(refused.failure.empty());
    EXPECT_TRUE(eventually([&] { return client.request("GET", "/client-version.json").status == 404; }));
    EXPECT_EQ(client.controlState()["refusing_connections"], false);
}

TEST_F(Faults, ScriptedAnswersReplaceTheNextRequestsOnAPath) {
    struct Case {
        nlohmann::json script;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{{"status", 200}, {"body", ""}}, 200, ""},
        {{{"status", 200}, {"body", "[]"}}, 200, "[]"},
        {{{"status", 200}, {"body", "null"}}, 200, "null"},
        {{{"status", 200}, {"body", "<html>gateway</html>"}, {"content_type", "text/html"}},
         200,
         "<html>gateway</html>"},
        {{{"status", 503}, {"json", {{"error", "Down for a moment"}, {"code", "provider_retry"}}}},
         503,
         R"({"code":"provider_retry","error":"Down for a moment"})"},
        {{{"status", 500}}, 500, ""},
    };
    auto lease = [&] {
        return client.authorized("POST", "/api/device/lease", token, nlohmann::json{{"connection_id", connection}});
    };
    for (const auto& test : cases) {
        auto script = test.script;
        script["path"] = "/api/device/lease";
        ASSERT_EQ(client.control("POST", "script", script).status, 200u) << script;
        auto answer = lease();
        EXPECT_EQ(answer.status, test.status) << script;
        EXPECT_EQ(answer.body, test.body) << script;
        EXPECT_EQ(lease().status, 200u) << "only the next request is scripted";
    }

    // A count, a method filter, a delay with the normal answer, and the live path.
    auto renew = std::string("/api/device/lease/") + connection;
    client.control("POST", "script", {{"path", renew}, {"method", "PUT"}, {"status", 502}, {"count", 2}});
    EXPECT_EQ(client.authorized("DELETE", renew, token).status, 200u);
    EXPECT_EQ(lease().status, 200u);
    EXPECT_EQ(client.authorized("PUT", renew, token).status, 502u);
    EXPECT_EQ(client.authorized("PUT", renew, token).status, 502u);
    EXPECT_EQ(client.authorized("PUT", renew, token).status, 200u);
    client.control("POST", "script", {{"path", "/api/device/lease"}, {"delay_ms", 20}});
    EXPECT_EQ(lease().status, 200u);
    client.control("POST", "script", {{"path", "/api/device/live"}, {"status", 503}});
    auto live = running.liveClient();
    EXPECT_FALSE(live->connect(RunningService::liveHeaders(token, connection, capture)));
    EXPECT_EQ(live->refusedStatus, 503u);
    openReady();

    EXPECT_EQ(client.control("POST", "script", {{"path", "/x"}}).status, 400u) << "neither status nor delay";
    EXPECT_EQ(client.control("POST", "script", {{"path", "x"}, {"status", 500}}).status, 400u);
}

TEST_F(Faults, ResetSwitchesEverythingOff) {
    client.control("POST", "feed", {{"enabled", false}});
    client.control("POST", "live/ready-delay", {{"ms", 5000}});
    client.control("POST", "script", {{"path", "/api/device/lease"}, {"status", 500}});
    ASSERT_EQ(client.control("POST", "reset").status, 200u);
    auto state = client.controlState();
    EXPECT_EQ(state["feed"]["enabled"], true);
    EXPECT_EQ(state["faults"]["ready_delay_ms"], 0);
    EXPECT_TRUE(state["faults"]["scripts"].empty());
}

}  // namespace
}  // namespace lumeno::testing
