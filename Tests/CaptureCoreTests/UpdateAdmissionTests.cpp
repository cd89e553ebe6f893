#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "UpdateActivation.h"
#include "UpdateAdmission.h"
#include "UpdateMenuItem.h"

namespace lumeno {
namespace {

TEST(UpdateAdmission, IsNewerComparesThreeNumbers) {
    struct Case {
        const char* current;
        const char* candidate;
        bool newer;
    };
    const Case cases[] = {
        {"1.6.1", "1.6.2", true},    {"1.6.1", "1.7.0", true},    {"1.6.1", "2.0.0", true},
        {"1.6.1", "1.6.1", false},   {"1.6.1", "1.6.0", false},   {"1.6.1", "0.9.9", false},
        {"1.6.1", "1.6", false},     {"1.6.1", "1.6.1.1", false}, {"1.9.9", "1.10.0", true},
        {"1.6.1", "1.x.6.2", true},  {"1.6.1", "1..6.2", true},   {"1.6.1", "+1.+6.+2", true},
        {"1.6.1", "1.6.-2", false},  {"1.6.1", "1.6.+-2", false}, {"1.6.1", "", false},
        {"1.6.1", "1.6.2 ", false},  {"1.6.1", "1.6.99999999999999999999", false},
        {"1.6", "9.9.9", false},     {"-1.0.0", "0.0.0", true},
    };
    for (const auto& c : cases) {
        UpdateAdmission admission(c.current);
        EXPECT_EQ(admission.isNewer(c.candidate), c.newer) << c.current << " vs " << c.candidate;
    }
}

TEST(UpdateAdmission, AdmitsOneAtATimeAndStagesInstalledVersion) {
    UpdateAdmission admission("1.6.1");
    EXPECT_FALSE(admission.stagedVersion());
    ASSERT_TRUE(admission.begin());
    EXPECT_FALSE(admission.begin());
    admission.finish();
    EXPECT_TRUE(admission.begin());
    admission.installed("1.6.2");
    admission.finish();
    EXPECT_EQ(admission.stagedVersion(), "1.6.2");
    EXPECT_FALSE(admission.isNewer("1.6.2"));
    EXPECT_TRUE(admission.isNewer("1.6.3"));
}

TEST(UpdateAdmission, ConcurrentBeginsAdmitExactlyOne) {
    UpdateAdmission admission("1.6.1");
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (admission.begin()) admitted++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 1);
}

TEST(UpdateMenuItem, StatusTextRules) {
    struct Case {
        const char* text;
        std::optional<std::string> staged;
        UpdateMenuItem item;
    };
    const Case cases[] = {
        {"Checking for update…", std::nullopt, {"Checking for update…", false}},
        {"Installing Lumeno update…", std::nullopt, {"Installing Lumeno update…", false}},
        {"Update check failed", std::nullopt, {"Update failed — click to retry", true}},
        {"Update download failed", std::nullopt, {"Update failed — click to retry", true}},
        {"Update verification failed", std::nullopt, {"Update failed — click to retry", true}},
        {"Update failed: Downloaded app is incomplete", std::nullopt, {"Update failed — click to retry", true}},
        {"Something FAILED oddly", std::nullopt, {"Update failed — click to retry", true}},
        {"Lumeno is up to date", std::nullopt, {"Lumeno is up to date", true}},
        {"Update manifest is invalid", std::nullopt, {"Update manifest is invalid", true}},
        {"Update could not be saved", std::nullopt, {"Update could not be saved", true}},
        {"Update installed · restarting…", std::string("1.6.2"), {"Restart to use Lumeno 1.6.2", true}},
        {"Update installed · takes effect next launch", std::string("1.6.2"), {"Restart to use Lumeno 1.6.2", true}},
        {"Checking for update…", std::string("1.6.2"), {"Restart to use Lumeno 1.6.2", true}},
    };
    for (const auto& c : cases) {
        auto item = UpdateMenuItem::forStatus(c.text, c.staged, false);
        ASSERT_TRUE(item) << c.text;
        EXPECT_EQ(*item, c.item) << c.text;
    }
    EXPECT_FALSE(UpdateMenuItem::forStatus("Lumeno is up to date", std::nullopt, true));
    EXPECT_EQ(UpdateMenuItem::initial(), (UpdateMenuItem{"Check for updates", true}));
}

TEST(UpdateMenuItem, RelaunchTitles) {
    EXPECT_EQ(UpdateMenuItem::forRelaunch("draining", std::nullopt),
              (UpdateMenuItem{"Activating update · draining…", false}));
    EXPECT_EQ(UpdateMenuItem::forRelaunch("completed", std::nullopt),
              (UpdateMenuItem{"Activating update · completed…", false}));
    EXPECT_EQ(UpdateMenuItem::forRelaunch("failed", std::string("Update restart cancelled by Quit")),
              (UpdateMenuItem{"Update restart cancelled by Quit", true}));
}

TEST(UpdateActivation, LaunchCheck) {
    auto record = UpdateActivation::record(std::string("1.6.2"), "launching", 1.5e9);
    EXPECT_EQ(record, (nlohmann::json{{"version", "1.6.2"}, {"state", "launching"}, {"updated_at", 1.5e9}}));
    EXPECT_EQ(UpdateActivation::record(std::nullopt, "failed", 1)["version"], "unknown");

    // The new version finds its own record and marks the restart completed.
    auto atNew = UpdateActivation::atLaunch(record, "1.6.2", 2e9);
    ASSERT_TRUE(atNew.rewrite);
    EXPECT_EQ(*atNew.rewrite, (nlohmann::json{{"version", "1.6.2"}, {"state", "completed"}, {"updated_at", 2e9}}));
    EXPECT_FALSE(atNew.interrupted);

    // The old version started again: the restart never finished.
    auto atOld = UpdateActivation::atLaunch(record, "1.6.1", 2e9);
    EXPECT_FALSE(atOld.rewrite);
    EXPECT_TRUE(atOld.interrupted);

    auto completed = UpdateActivation::atLaunch(UpdateActivation::record(std::string("1.6.0"), "completed", 1), "1.6.1", 2);
    EXPECT_FALSE(completed.rewrite);
    EXPECT_FALSE(completed.interrupted);

    for (const auto& stored : {std::optional<nlohmann::json>(), std::optional<nlohmann::json>(nlohmann::json("x")),
                               std::optional<nlohmann::json>(nlohmann::json::array())}) {
        auto check = UpdateActivation::atLaunch(stored, "1.6.1", 2);
        EXPECT_FALSE(check.rewrite);
        EXPECT_FALSE(check.interrupted);
    }
}

}  // namespace
}  // namespace lumeno
