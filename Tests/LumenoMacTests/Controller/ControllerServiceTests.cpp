// The controller over the real service client: HTTP answers become the loop's decisions.

#include <gtest/gtest.h>

#include "Controller/ControllerHarness.h"
#include "Service/API.h"
#include "Service/APIServiceClient.h"
#include "Service/ScriptedHttpClient.h"

namespace lumeno::testing {
namespace {

struct OverHttp {
    std::shared_ptr<ScriptedHttpClient> http = std::make_shared<ScriptedHttpClient>();
    std::shared_ptr<API> api = std::make_shared<API>(http, "https://127.0.0.1:8443");
    ControllerHarness h{std::string("lu_capture_1"), nullptr, std::make_shared<APIServiceClient>(api)};

    void respond(int status, const std::string& body) {
        http->respond(http->count() - 1, status, body);
        h.time->runUntilIdle();
    }
    const HttpClient::Request& last() const { return http->request(http->count() - 1); }
};

TEST(ControllerOverHttp, RequestsCarryTheTokenAndServiceErrorsDecide) {
    OverHttp o;
    o.h.launch();
    o.h.time->advance(1);
    ASSERT_EQ(o.http->count(), 1u);
    EXPECT_EQ(o.last().method, "PUT");
    EXPECT_EQ(o.last().url, "https://127.0.0.1:8443/api/device/preference");
    EXPECT_EQ(nlohmann::json::parse(o.last().body.value_or("null")), nlohmann::json({{"enabled", true}}));
    bool bearer = false;
    for (const auto& [name, value] : o.last().headers) bearer |= value == "Bearer lu_capture_1";
    EXPECT_TRUE(bearer);

    o.respond(409, R"({"error":"Feed is off","code":"feed_disabled"})");
    EXPECT_EQ(o.h.status(), "Paused · turn Lumeno on in a connected app");
    ASSERT_EQ(o.http->count(), 2u);
    EXPECT_EQ(o.last().url, "https://127.0.0.1:8443/api/device/preference?wait_enabled_ms=25000");

    o.respond(200, R"({"enabled":true})");
    ASSERT_EQ(o.http->count(), 3u);
    o.respond(200, R"({"enabled":true})");
    ASSERT_EQ(o.http->count(), 4u);
    EXPECT_EQ(o.last().url, "https://127.0.0.1:8443/api/device/lease");
    o.respond(401, R"({"error":"This device was disconnected","code":"token_revoked"})");
    EXPECT_EQ(o.h.status(), "This device was disconnected");
    EXPECT_FALSE(o.api->token());
    EXPECT_FALSE(o.h.menu->entry(StatusMenu::Item::connect).hidden);
}

}  // namespace
}  // namespace lumeno::testing
