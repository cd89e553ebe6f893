#include <gtest/gtest.h>

#include "ServiceClient.h"

namespace lumeno::testing {
namespace {

TEST(DeviceConnection, PendingUntilApprovedOnThePageThenConnectedWithACaptureToken) {
    RunningService running;
    auto client = running.client();
    auto start = client.json("POST", "/api/devices/start", {{"device_name", "Anna's <b>Laptop</b>"}});
    ASSERT_EQ(start.status, 200u) << start.body;
    auto started = start.json();
    auto id = started["connection_id"].get<std::string>();
    auto secret = started["device_secret"].get<std::string>();
    auto url = started["verification_url"].get<std::string>();
    auto origin = "https://127.0.0.1:" + std::to_string(client.port());
    ASSERT_EQ(url.rfind(origin + "/verify/", 0), 0u) << url;
    nlohmann::json poll = {{"connection_id", id}, {"device_secret", secret}};

    EXPECT_EQ(client.json("POST", "/api/devices/status", poll).json(), nlohmann::json({{"status", "pending"}}));

    auto target = url.substr(origin.size());
    auto page = client.request("GET", target);
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find(">Approve</button>"), std::string::npos);
    EXPECT_NE(page.body.find("Anna&#39;s &lt;b&gt;Laptop&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>Laptop"), std::string::npos);

    auto approved = client.request("POST", target, "decision=approve",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(approved.status, 200u);
    EXPECT_EQ(client.request("POST", target, "decision=approve").status, 409u) << "approved only once";

    auto connected = client.json("POST", "/api/devices/status", poll).json();
    EXPECT_EQ(connected["status"], "connected");
    auto token = connected["capture_token"].get<std::string>();
    EXPECT_EQ(token.rfind("lu_capture_", 0), 0u);
    EXPECT_EQ(client.json("POST", "/api/devices/status", poll).json()["capture_token"], token)
        << "a repeated poll gets the same token";

    // The token works, and is kept only as a fingerprint in the state folder.
    EXPECT_EQ(client.authorized("GET", "/api/device/preference", token).status, 200u);
    auto state = client.controlState();
    ASSERT_EQ(state["tokens"].size(), 1u);
    EXPECT_EQ(state["tokens"].begin().value()["device_name"], "Anna's <b>Laptop</b>");
}

TEST(DeviceConnection, RefusalsAndDenial) {
    RunningService running;
    auto client = running.client();
    auto started = client.json("POST", "/api/devices/start", {{"device_name", "Box"}}).json();
    auto id = started["connection_id"].get<std::string>();

    auto wrongSecret = client.json("POST", "/api/devices/status", {{"connection_id", id}, {"device_secret", "nope"}});
    EXPECT_EQ(wrongSecret.status, 403u);
    EXPECT_EQ(wrongSecret.json()["code"], "invalid_secret");
    EXPECT_TRUE(wrongSecret.json()["error"].is_string());

    auto unknown = client.json("POST", "/api/devices/status", {{"connection_id", "x"}, {"device_secret", "y"}});
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.json()["code"], "unknown_connection");

    EXPECT_EQ(client.json("POST", "/api/devices/start", {{"device_name", 7}}).status, 400u);
    EXPECT_EQ(client.json("POST", "/api/devices/status", {{"connection_id", id}}).status, 400u);
    EXPECT_EQ(client.request("GET", "/verify/unknown-code").status, 404u);

    auto target = started["verification_url"].get<std::string>();
    target = target.substr(target.find("/verify/"));
    EXPECT_EQ(client.request("POST", target, "decision=maybe").status, 400u);
    EXPECT_EQ(client.request("POST", target, "decision=deny").status, 200u);
    auto denied = client.json("POST", "/api/devices/status",
                              {{"connection_id", id}, {"device_secret", started["device_secret"]}});
    EXPECT_EQ(denied.json(), nlohmann::json({{"status", "denied"}}));
}

TEST(DeviceConnection, AutoApproveConnectsAtTheFirstPoll) {
    RunningService running(/*autoApprove=*/true);
    auto client = running.client();
    auto started = client.json("POST", "/api/devices/start", {{"device_name", "Box"}}).json();
    auto status =
        client.json("POST", "/api/devices/status",
                    {{"connection_id", started["connection_id"]}, {"device_secret", started["device_secret"]}});
    EXPECT_EQ(status.json()["status"], "connected");
}

}  // namespace
}  // namespace lumeno::testing
