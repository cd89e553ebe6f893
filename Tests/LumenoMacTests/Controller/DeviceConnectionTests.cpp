#include <gtest/gtest.h>

#include "Controller/ControllerHarness.h"
#include "Platform/ComputerName.h"

namespace lumeno::testing {
namespace {

using nlohmann::json;
using Item = StatusMenu::Item;

const json startAnswer = {{"connection_id", "conn-1"},
                          {"device_secret", "secret-1"},
                          {"verification_url", "https://127.0.0.1:8443/connect?code=ABCD"}};

struct Connecting : ControllerHarness {
    Connecting() : ControllerHarness(std::nullopt) {
        defaults->setBool("didShowConnectionGuide", true);
        launch();
    }
    void connect() { run([this] { menu->activate(StatusMenu::Item::connect); }); }
};

TEST(DeviceConnection, ConnectsStoresTheTokenAndStartsListening) {
    Connecting h;
    h.connect();
    EXPECT_EQ(h.status(), "Creating secure connection…");
    auto* start = h.service->next("POST", "/api/devices/start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->body, json({{"device_name", "Ada's Laptop"}}));
    EXPECT_EQ(start->timeout, 15);
    h.service->answer("POST", "/api/devices/start", startAnswer);
    EXPECT_EQ(h.workspace->urls, (std::vector<std::string>{"https://127.0.0.1:8443/connect?code=ABCD"}));
    auto* poll = h.service->next("POST", "/api/devices/status");
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(poll->body, json({{"connection_id", "conn-1"}, {"device_secret", "secret-1"}}));

    h.service->answer("POST", "/api/devices/status", json{{"status", "pending"}});
    h.time->advance(2.99);
    EXPECT_EQ(h.service->count("POST", "/api/devices/status"), 1u);
    h.time->advance(0.01);
    EXPECT_EQ(h.service->count("POST", "/api/devices/status"), 2u);
    h.service->answer("POST", "/api/devices/status", json{{"status", "approved"}});
    h.time->advance(3);
    h.service->answer("POST", "/api/devices/status", json{{"status", "connected"}, {"capture_token", "new-token"}});
    EXPECT_EQ(h.keychain->stored, "new-token");
    EXPECT_EQ(h.service->token(), "new-token");
    EXPECT_TRUE(h.menu->entry(Item::connect).hidden);
    EXPECT_TRUE(h.app->desiredListening());
    EXPECT_EQ(h.status(), "Requesting microphone…");
    EXPECT_EQ(h.statuses.at(h.statuses.size() - 2), "Connected");
    EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), 1u);
    h.time->advance(30);
    EXPECT_EQ(h.service->count("POST", "/api/devices/status"), 3u);
}

TEST(DeviceConnection, EndPointsAndTheirStatusLines) {
    struct Case {
        const char* name;
        Result<json> start;
        std::optional<Result<json>> poll;  // the first poll's answer, when one is sent
        std::string status;
        bool opensPage;
    };
    const auto serviceError = ControllerHarness::serviceError(503, "Service is down");
    const auto without = [](const char* key) {
        auto answer = startAnswer;
        answer.erase(key);
        return answer;
    };
    const auto withURL = [](json url) {
        auto answer = startAnswer;
        answer["verification_url"] = std::move(url);
        return answer;
    };
    const std::vector<Case> cases = {
        {"start fails", serviceError, std::nullopt, "Service is down", false},
        {"start offline", ControllerHarness::offline(), std::nullopt,
         ControllerHarness::offline().localizedDescription(), false},
        {"no url", without("verification_url"), std::nullopt, "Invalid connection response", false},
        {"no id", without("connection_id"), std::nullopt, "Invalid connection response", false},
        {"no secret", without("device_secret"), std::nullopt, "Invalid connection response", false},
        {"url not a string", withURL(42), std::nullopt, "Invalid connection response", false},
        {"url not a url", withURL("not a url"), std::nullopt, "Invalid connection response", false},
        {"url of another scheme", withURL("file:///etc/passwd"), std::nullopt, "Invalid connection response", false},
        {"url without host", withURL("https:///connect"), std::nullopt, "Invalid connection response", false},
        {"refused", startAnswer, Result<json>(json{{"status", "denied"}}), "Connection denied", true},
        {"expired", startAnswer, Result<json>(json{{"status", "expired"}}), "Connection expired", true},
        {"status missing", startAnswer, Result<json>(json::object()), "Connection ", true},
        {"status not a string", startAnswer, Result<json>(json{{"status", 7}}), "Connection ", true},
        {"connected without token", startAnswer, Result<json>(json{{"status", "connected"}}), "Connection connected",
         true},
        {"poll fails", startAnswer, Result<json>(ControllerHarness::offline()),
         ControllerHarness::offline().localizedDescription(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connecting h;
        h.connect();
        h.service->answer("POST", "/api/devices/start", c.start);
        if (c.poll) h.service->answer("POST", "/api/devices/status", *c.poll);
        EXPECT_EQ(h.status(), c.status);
        EXPECT_EQ(h.workspace->urls.size(), c.opensPage ? 1u : 0u);
        h.time->advance(60);
        EXPECT_EQ(h.service->count("POST", "/api/devices/status"), c.poll ? 1u : 0u);
        EXPECT_FALSE(h.service->token());
        EXPECT_FALSE(h.app->desiredListening());
    }
}

TEST(DeviceConnection, PendingForeverTimesOutAfterSixHundredSeconds) {
    Connecting h;
    h.connect();
    h.service->answer("POST", "/api/devices/start", startAnswer);
    const double started = h.time->now();
    double lastPoll = started;
    while (h.service->next("POST", "/api/devices/status")) {
        lastPoll = h.time->now();
        h.time->advance(0.5);  // the service takes half a second to answer
        h.service->answer("POST", "/api/devices/status", json{{"status", "pending"}});
        h.time->advance(3);
        if (h.time->now() - started > 700) break;
    }
    EXPECT_EQ(h.status(), "Connection timed out");
    EXPECT_LT(lastPoll, started + 600);
    EXPECT_GE(lastPoll, started + 600 - 3.5);
    // One poll every 3.5 s from the start answer until the deadline.
    EXPECT_EQ(h.service->count("POST", "/api/devices/status"), 172u);
}

TEST(DeviceConnection, NamelessComputerIsCalledMac) {
    Connecting h;
    h.computerName = "";
    h.connect();
    EXPECT_EQ(h.service->next("POST", "/api/devices/start")->body, json({{"device_name", "Mac"}}));
}

TEST(DeviceConnection, WelcomeGuideIsShownOncePerUser) {
    struct Case {
        const char* name;
        int choice;
        bool connects;
    };
    for (const auto& c : {Case{"connect", 0, true}, Case{"later", 1, false}, Case{"dismissed", -1, false}}) {
        SCOPED_TRACE(c.name);
        const auto defaults = std::make_shared<MemoryDefaults>();
        {
            ControllerHarness first(std::nullopt, defaults);
            first.alerts->choice = c.choice;
            first.launch();
            ASSERT_EQ(first.alerts->shown.size(), 1u);
            const auto& alert = first.alerts->shown[0];
            EXPECT_EQ(alert.message, "Lumeno is ready");
            EXPECT_EQ(alert.informativeText,
                      "Look for the waveform icon in your panel. Connect this computer once, then Lumeno will listen "
                      "automatically.");
            EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Connect This Computer", "Later"}));
            EXPECT_EQ(first.alerts->activations, 1);
            EXPECT_EQ(first.service->count("POST", "/api/devices/start"), c.connects ? 1u : 0u);
            EXPECT_TRUE(defaults->boolForKey("didShowConnectionGuide"));
        }
        ControllerHarness second(std::nullopt, defaults);
        second.launch();
        second.time->advance(5);
        EXPECT_TRUE(second.alerts->shown.empty());
        EXPECT_TRUE(second.service->requests.empty());
    }
}

TEST(DeviceConnection, NextLaunchFindsTheTokenAndListens) {
    const auto defaults = std::make_shared<MemoryDefaults>();
    std::optional<std::string> stored;
    {
        ControllerHarness first(std::nullopt, defaults);
        first.launch();
        first.service->answer("POST", "/api/devices/start", startAnswer);
        first.service->answer("POST", "/api/devices/status", json{{"status", "connected"}, {"capture_token", "tok"}});
        stored = first.keychain->stored;
    }
    ControllerHarness second(stored, defaults);
    second.launch();
    second.time->advance(1);
    EXPECT_EQ(second.status(), "Requesting microphone…");
    EXPECT_TRUE(second.alerts->shown.empty());
}

// Asked at launch to connect again: the stored token is left unused, and replaced only once the new
// connection is approved.
TEST(DeviceConnection, ConnectAtLaunchConnectsAgainAndReplacesTheToken) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        Result<json> status;
        std::optional<std::string> storedAfter;
    };
    const Case cases[] = {
        {"stored, approved", std::string("old-token"),
         Result<json>(json{{"status", "connected"}, {"capture_token", "new-token"}}), std::string("new-token")},
        {"stored, given up", std::string("old-token"), Result<json>(ControllerHarness::offline()),
         std::string("old-token")},
        {"none, approved", std::nullopt, Result<json>(json{{"status", "connected"}, {"capture_token", "new-token"}}),
         std::string("new-token")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h(c.stored, nullptr, nullptr,
                            [](ControllerHarness&, AppDelegate::Dependencies& deps) { deps.connectAtLaunch = true; });
        h.launch();
        EXPECT_TRUE(h.alerts->shown.empty());
        EXPECT_FALSE(h.service->token());
        EXPECT_FALSE(h.menu->entry(Item::connect).hidden);
        ASSERT_TRUE(h.service->answer("POST", "/api/devices/start", startAnswer));
        h.time->advance(1);
        EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), 0u);
        ASSERT_TRUE(h.service->answer("POST", "/api/devices/status", c.status));
        EXPECT_EQ(h.keychain->stored, c.storedAfter);
        EXPECT_EQ(h.app->desiredListening(), c.status.ok());
    }
}

TEST(ComputerName, PrettyNameElseHostNameElseMac) {
    struct Case {
        const char* name;
        std::string machineInfo;
        std::optional<std::string> host;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"pretty quoted", "PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "ada-x1", "Ada's Laptop"},
        {"pretty single quoted", "CHASSIS=laptop\nPRETTY_HOSTNAME='Büro PC'", "buero", "Büro PC"},
        {"pretty bare", "PRETTY_HOSTNAME=Workstation", "ws", "Workstation"},
        {"pretty escaped", "PRETTY_HOSTNAME=\"The \\\"Big\\\" One\"", "big", "The \"Big\" One"},
        {"pretty empty", "PRETTY_HOSTNAME=\"\"", "ada-x1", "ada-x1"},
        {"no machine info", "", "ada-x1", "ada-x1"},
        {"nothing", "", std::nullopt, "Mac"},
        {"blank host", "", "  ", "Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputerName::choose(ComputerName::prettyHostName(c.machineInfo), c.host), c.expected);
    }
    EXPECT_FALSE(ComputerName::current().empty());
}

}  // namespace
}  // namespace lumeno::testing
