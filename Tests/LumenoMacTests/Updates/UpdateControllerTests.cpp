// The controller's side of updates on simulated time: the update item, the supervised restart with
// the controller's drain, release and launch, the "updateActivation" record, the launch-time check,
// and the cancellations by sleep and Quit.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Controller/ControllerHarness.h"
#include "Service/ScriptedHttpClient.h"
#include "Sha256.h"
#include "TemporaryDirectory.h"
#include "Updates/UpdateController.h"

namespace lumeno::testing {
namespace {

using Item = StatusMenu::Item;
using nlohmann::json;

// Installing is replaced by a fixed result in this fixture, so the bytes need to match the
// manifest's digest and nothing else.
const std::string archiveBytes = "PK signed update";

// The digest belongs to archiveBytes whatever the version, so an offered update passes
// verification and a failure has to come from the step under test.
std::string manifest(const std::string& version) {
    return json{{"version", version},
                {"download_url", "https://127.0.0.1:8443/updates/Lumeno-" + version + ".zip"},
                {"download_sha256", Sha256::hex(archiveBytes)},
                {"notarized", true}}
        .dump();
}

// The updater's client: the scripted one keeps every completion (which holds the updater), so the
// updater must not hold it in turn.
class WeakHttp final : public HttpClient {
public:
    explicit WeakHttp(std::weak_ptr<HttpClient> client) : client_(std::move(client)) {}
    std::shared_ptr<HttpTask> send(Request request, Completion completion) override {
        auto client = client_.lock();
        // Once the scripted client is gone the request is dropped: the caller gets a null task and
        // the completion is not called.
        return client ? client->send(std::move(request), std::move(completion)) : nullptr;
    }

private:
    std::weak_ptr<HttpClient> client_;
};

// Launch steps the test completes by hand.
struct FakeLauncher {
    // Holds the completion of each launch, so a test decides when and how the launch ends, even
    // after the restart has given up on it.
    std::vector<UpdateRelaunch::Completion> calls;
    int abandons = 0;
};

// Joins a ControllerHarness, which runs the application on simulated time, to a real
// UpdateController with scripted HTTP and launch steps. Tests call make(), launch or listen
// through the harness, then feed updater answers through respond() or offer(). Updater requests go
// to `http`, while lease and preference requests go to the harness's own service, so the two are
// counted apart.
class UpdateControllerTest : public ::testing::Test {
public:
    // Without a token there is no lease to release. `defaults` lets a test put an earlier
    // restart's record in place before the controller reads it. Fields such as installModel are
    // copied here and must be set before the call.
    void make(std::optional<std::string> token = std::string("device-token"), const std::string& version = "1.6.1",
              std::shared_ptr<MemoryDefaults> defaults = nullptr) {
        harness = std::make_unique<ControllerHarness>(
            std::move(token), std::move(defaults), nullptr, [this, version](ControllerHarness&, AppDelegate::Dependencies& deps) {
                // The updater's worker queue has to run on the same simulated time as the
                // application, but deps offers the clock as a const interface. The casts recover
                // the mutable object, since making a queue changes it.
                auto time = std::const_pointer_cast<SimulatedTime>(std::dynamic_pointer_cast<const SimulatedTime>(deps.clock));
                UpdateController::Dependencies parts;
                parts.main = deps.main;
                parts.clock = deps.clock;
                parts.defaults = deps.defaults;
                parts.menu = deps.menu;
                parts.diagnostics = deps.diagnostics;
                parts.clientVersion = version;
                parts.updater.manifestURL = "https://127.0.0.1:8443/client-version.json";
                parts.updater.http = std::make_shared<WeakHttp>(http);
                parts.updater.worker = time->makeQueue("lumeno.update");
                // Reads installResult when the install happens, so a test can make one offer fail
                // without building the fixture again.
                parts.updater.install = [this](const std::filesystem::path&, const std::string&) { return installResult; };
                parts.updater.temporaryDirectory = folder.path();
                parts.updater.installModel = installModel;
                // Captures the shared launcher instead of the fixture, and hands back an abandon
                // step that counts its calls. The completion is kept, not called, so the restart
                // stays in its launching state until the test acts.
                parts.launch = [launcher = launcher](UpdateRelaunch::Completion done) -> UpdateRelaunch::Abandon {
                    launcher->calls.push_back(std::move(done));
                    return [launcher] { ++launcher->abandons; };
                };
                // Counted apart from harness->terminations, so a test can tell an exit that ends a
                // restart from one made by Quit.
                parts.terminate = [this] { ++relaunchTerminations; };
                parts.announce = [this](const std::string& text) { announced.push_back(text); };
                updates = UpdateController::create(std::move(parts));
                updates->connect(deps.hooks);
            });
        // The callback above runs while the harness is being built and `harness` is not yet set,
        // so it works from deps alone. The application can be attached only after that.
        updates->attach(harness->app);
    }

    void TearDown() override {
        // Unanswered requests hold the updater; answer them so nothing is left behind.
        for (std::size_t i = answered; i < http->count(); ++i) http->respond(i, 404);
    }

    // Answers the oldest unanswered updater request.
    void respond(int status, const std::string& body) {
        // `answered` is the index of the next updater request, so answers have to go through this
        // helper in order. A fatal assertion here leaves the helper, not the test that called it.
        ASSERT_LT(answered, http->count()) << "no update request is waiting";
        http->respond(answered++, status, body);
        harness->time->runUntilIdle();
    }
    // The launch check offers `version`: it is downloaded, installed, and the restart begins.
    void offer(const std::string& version = "1.6.2") {
        // Needs a check already waiting. The first answer makes the updater ask for the archive,
        // and the second answers that request; each runs the queues, so the install result is
        // known on return.
        respond(200, manifest(version));
        respond(200, archiveBytes);
    }
    // A listening controller whose update has been installed: the restart is draining.
    std::shared_ptr<FakeSession> listenAndInstall() {
        make();
        auto session = harness->listen();
        // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_NE(session, nullptr);
        offer();
        return session;
    }

    const StatusMenu::Entry& item() const { return harness->menu->entry(Item::update); }
    std::optional<json> activation() const { return harness->defaults->value("updateActivation"); }
    // Gives an empty string when there is no record. A record that is not a JSON object would make
    // value() throw, so such records are compared through activation() instead.
    std::string activationState() const {
        auto record = activation();
        return record ? record->value("state", "") : "";
    }
    UpdateRelaunch::State state() { return updates->relaunch()->state(); }

    std::shared_ptr<ScriptedHttpClient> http = std::make_shared<ScriptedHttpClient>();
    std::size_t answered = 0;
    InstallModel installModel = InstallModel::perUser;
    TemporaryDirectory folder;
    Status installResult = Ok{};
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    int relaunchTerminations = 0;
    std::vector<std::string> announced;
    // Declared after the fields that its callbacks reach through `this`, so the harness and the
    // controller are destroyed before those fields.
    std::unique_ptr<ControllerHarness> harness;
    std::shared_ptr<UpdateController> updates;
};

// Follows one restart through its whole order: draining, releasing, launching, completed. Each
// step waits for an outside answer, and the stored record is checked at each stage because the
// next launch reads it.
TEST_F(UpdateControllerTest, InstalledUpdateDrainsReleasesLaunchesAndEnds) {
    auto session = listenAndInstall();
    ASSERT_EQ(state(), UpdateRelaunch::State::draining);
    EXPECT_EQ(session->stops, 1);
    EXPECT_EQ(harness->status(), "Finishing last words…");
    EXPECT_EQ(item().title, "Activating update · draining…");
    EXPECT_FALSE(item().enabled());
    EXPECT_EQ(activation(), (json{{"version", "1.6.2"}, {"state", "draining"}, {"updated_at", harness->time->now()}}));
    const auto leasePath = harness->leasePath();

    // The session's last words are out: the release step, not the stop path, releases the lease.
    harness->deliver(session->callbacks.onComplete);
    ASSERT_EQ(state(), UpdateRelaunch::State::releasing);
    EXPECT_EQ(activationState(), "releasing");
    // The request is out but unanswered, which is what holds the restart in releasing; the launch
    // has to wait for the answer.
    ASSERT_EQ(harness->service->count("DELETE", leasePath), 1u);
    // Nothing starts listening while the restart runs.
    harness->run([&] { harness->app->startListening(); });
    EXPECT_FALSE(harness->app->desiredListening());

    harness->service->answer("DELETE", leasePath, json{{"released", true}});
    ASSERT_EQ(state(), UpdateRelaunch::State::launching);
    EXPECT_EQ(activationState(), "launching");
    ASSERT_EQ(launcher->calls.size(), 1u);

    launcher->calls[0](Ok{});
    harness->time->runUntilIdle();
    EXPECT_EQ(state(), UpdateRelaunch::State::completed);
    EXPECT_EQ(activation(), (json{{"version", "1.6.2"}, {"state", "completed"}, {"updated_at", harness->time->now()}}));
    // This instance is ended once, and only after the launch has reported success.
    EXPECT_EQ(relaunchTerminations, 1);
    EXPECT_EQ(harness->recorder->count("update_relaunch"), 1u);
    // Still a single DELETE at the end, so finishing the restart does not release the lease a
    // second time.
    EXPECT_EQ(harness->service->count("DELETE", leasePath), 1u);
    EXPECT_EQ(announced, (std::vector<std::string>{"Installing Lumeno update…", "Update installed · restarting…",
                                                   "Activating update · draining…",
                                                   "Activating update · releasing…", "Activating update · launching…",
                                                   "Activating update · completed…"}));
}

TEST_F(UpdateControllerTest, WithoutSessionOrTokenTheFirstStepsCompleteAtOnce) {
    make(std::nullopt);
    harness->launch();
    offer();
    // No session to drain and no lease to release: straight to the launch.
    ASSERT_EQ(state(), UpdateRelaunch::State::launching);
    EXPECT_EQ(harness->service->count("DELETE", harness->leasePath()), 0u);
    // Nothing was listening before the update, so there is nothing to resume, and the failed
    // launch below must not turn listening on.
    EXPECT_FALSE(harness->app->resumeAfterUpdate());
    launcher->calls.at(0)(Error::make("LumenoUpdate", 3, "The system did not launch the updated app"));
    harness->time->runUntilIdle();
    EXPECT_EQ(item().title, "Update restart failed during launching: The system did not launch the updated app");
    EXPECT_FALSE(harness->app->desiredListening());
}

struct StepFailure {
    const char* name;
    // Makes the step in progress fail.
    std::function<void(UpdateControllerTest&, FakeSession&)> fail;
    std::string title;
};

// gtest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the object's raw bytes.
void PrintTo(const StepFailure& failure, std::ostream* out) { *out << failure.name; }

class UpdateControllerFailure : public UpdateControllerTest, public ::testing::WithParamInterface<StepFailure> {};

// Runs for each way a step can fail and expects the same recovery: the failure is shown and
// stored, this instance keeps running, it listens again under a new connection, and the staged
// update can be tried again.
TEST_P(UpdateControllerFailure, GivesUpCleanlyAndListensAgain) {
    auto session = listenAndInstall();
    // A copy, not a reference, because the identifier is replaced during the failure and the old
    // value is needed for the comparison.
    const auto oldConnection = harness->app->connectionID();
    // Listening has already sent preferences, so the count is taken before the failure and one
    // more is expected from listening again.
    const auto preferences = harness->service->count("PUT", "/api/device/preference");
    GetParam().fail(*this, *session);
    harness->time->runUntilIdle();

    EXPECT_EQ(state(), UpdateRelaunch::State::failed);
    EXPECT_EQ(item().title, GetParam().title);
    EXPECT_TRUE(item().enabled());
    EXPECT_EQ(activationState(), "failed");
    EXPECT_EQ(relaunchTerminations, 0);
    // A fresh connection identifier (32 hexadecimal digits), and listening again.
    const auto& connection = harness->app->connectionID();
    EXPECT_NE(connection, oldConnection);
    EXPECT_EQ(connection.size(), 32u);
    EXPECT_EQ(connection.find('-'), std::string::npos);
    EXPECT_TRUE(harness->app->desiredListening());
    EXPECT_EQ(harness->service->count("PUT", "/api/device/preference"), preferences + 1);
    // Update texts no longer take the item while the failed restart owns it.
    harness->run([&] { updates->setUpdateStatus("Lumeno is up to date"); });
    EXPECT_EQ(item().title, GetParam().title);

    // The version stays staged: the item starts the restart again.
    harness->grantLease();
    harness->run([&] { harness->menu->activate(Item::update); });
    EXPECT_EQ(state(), UpdateRelaunch::State::draining);
    // The last session is the one opened after the failure. One stop on it shows that the second
    // restart drains the new session, not the old one.
    EXPECT_EQ(harness->sessions->sessions.back()->stops, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateControllerFailure,
    ::testing::Values(
        StepFailure{"DrainError",
                    [](UpdateControllerTest&, FakeSession& session) {
                        session.callbacks.onFailure(Error::make("Lumeno", 3, "Transcription connection lost"));
                    },
                    "Update restart failed during draining: Transcription connection lost"},
        StepFailure{"ReleaseRefused",
                    [](UpdateControllerTest& test, FakeSession& session) {
                        // Completes the drain first, so that the refused DELETE falls in the
                        // releasing step. The callback is called directly, so the queues must run
                        // before there is a request to answer.
                        session.callbacks.onComplete();
                        test.harness->time->runUntilIdle();
                        test.harness->service->answer("DELETE", test.harness->leasePath(),
                                                      ControllerHarness::serviceError(404, "Lease not found"));
                    },
                    "Update restart failed during releasing: Lease not found"},
        StepFailure{"DrainTimedOut", [](UpdateControllerTest& test, FakeSession&) { test.harness->time->advance(75); },
                    "Update restart timed out during draining"},
        StepFailure{"SleepDuringRelease",
                    [](UpdateControllerTest& test, FakeSession& session) {
                        // Sleep comes while the DELETE is unanswered. Time then moves on by
                        // wakeDelay, so that what the application does after waking is done before
                        // the shared checks expect it to listen.
                        session.callbacks.onComplete();
                        test.harness->time->runUntilIdle();
                        test.harness->run(test.harness->sleepWake->sleep);
                        test.harness->run(test.harness->sleepWake->wake);
                        test.harness->time->advance(AppDelegate::wakeDelay);
                    },
                    "Update restart interrupted by sleep — click to retry"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(UpdateControllerTest, LateDrainAfterTimeoutIsIgnored) {
    auto session = listenAndInstall();
    // The drain limit is 75 seconds: at 74.9 the restart is still draining, and the next 0.1 ends
    // it.
    harness->time->advance(74.9);
    EXPECT_EQ(state(), UpdateRelaunch::State::draining);
    harness->time->advance(0.1);
    ASSERT_EQ(state(), UpdateRelaunch::State::failed);
    // The old session answering now must neither release the lease nor advance anything.
    harness->deliver(session->callbacks.onComplete);
    EXPECT_EQ(state(), UpdateRelaunch::State::failed);
    // Built from the session's own connection identifier, since a failed restart gives the
    // application a new one and a path made from that would miss a wrong release.
    EXPECT_EQ(harness->service->count("DELETE", "/api/device/lease/" + session->connectionID), 0u);
    EXPECT_TRUE(launcher->calls.empty());
}

TEST_F(UpdateControllerTest, LaunchTimeoutAbandonsTheNewInstance) {
    auto session = listenAndInstall();
    harness->deliver(session->callbacks.onComplete);
    harness->service->answer("DELETE", harness->leasePath(), json::object());
    ASSERT_EQ(state(), UpdateRelaunch::State::launching);
    // The launch has 20 seconds. When they run out the abandon step is called once, so the restart
    // lets go of the launch it began.
    harness->time->advance(20);
    EXPECT_EQ(item().title, "Update restart timed out during launching");
    EXPECT_EQ(launcher->abandons, 1);
    // A launch that answers after all is ignored: this instance keeps running.
    launcher->calls.at(0)(Ok{});
    harness->time->runUntilIdle();
    // Accepting the late success would end this instance after it had already gone back to work,
    // so the state stays failed and no termination follows.
    EXPECT_EQ(state(), UpdateRelaunch::State::failed);
    EXPECT_EQ(relaunchTerminations, 0);
}

TEST_F(UpdateControllerTest, QuitCancelsTheRestartAndReleasesTheHeldLeaseOnce) {
    auto session = listenAndInstall();
    const auto leasePath = harness->leasePath();
    harness->run([&] { harness->app->quit(); });
    EXPECT_EQ(item().title, "Update restart cancelled by Quit");
    EXPECT_EQ(activationState(), "failed");
    EXPECT_FALSE(harness->app->resumeAfterUpdate());
    EXPECT_FALSE(harness->app->desiredListening());
    // The one preference request dates from when listening began. A second would mean the
    // cancelled restart had turned listening on again, as the other failures do.
    EXPECT_EQ(harness->service->count("PUT", "/api/device/preference"), 1u);
    // Quit releases the lease this instance holds (under its connection identifier), once, then ends.
    EXPECT_EQ(harness->leasePath(), leasePath);
    ASSERT_EQ(harness->service->count("DELETE", leasePath), 1u);
    harness->service->answer("DELETE", leasePath, json::object());
    // The exit is Quit's own and comes after the lease answer; the restart's terminate callback
    // stays unused.
    EXPECT_EQ(harness->terminations, 1);
    EXPECT_EQ(relaunchTerminations, 0);
    // A restart is not started again while quitting.
    harness->run([&] { updates->restartForUpdate(); });
    EXPECT_EQ(state(), UpdateRelaunch::State::failed);
}

TEST_F(UpdateControllerTest, UpdateItemFollowsTheUpdaterTexts) {
    make();
    harness->launch();
    EXPECT_EQ(item().title, "Check for updates");
    respond(200, manifest("1.6.1"));  // the launch check: up to date, nothing reported
    EXPECT_EQ(item().title, "Check for updates");

    harness->run([&] { harness->menu->activate(Item::update); });
    EXPECT_EQ(item().title, "Checking for update…");
    EXPECT_FALSE(item().enabled());
    // A failed manual check changes the item, whereas the silent launch check above left its title
    // alone.
    respond(500, "");
    EXPECT_EQ(item().title, "Update failed — click to retry");
    EXPECT_TRUE(item().enabled());

    // Works without another make() because the install callback reads this field when it runs.
    installResult = Error::make("LumenoUpdate", 1, "The signature of the downloaded app is not valid");
    harness->run([&] { harness->menu->activate(Item::update); });
    offer();
    EXPECT_EQ(item().title, "Update failed — click to retry");
    EXPECT_EQ(announced.back(), "Update failed: The signature of the downloaded app is not valid");
    // A failed install leaves nothing to restart into, so the restart does not begin. The item
    // shows a short retry text, while the announcement carries the reason.
    EXPECT_EQ(updates->relaunch()->state(), UpdateRelaunch::State::idle);

    harness->run([&] { harness->menu->activate(Item::update); });
    respond(200, manifest("1.6.1"));
    EXPECT_EQ(item().title, "Lumeno is up to date");
}

// A system install's item names a newer version and the package manager, stays clickable for a new
// check, and the updater asks for nothing but the manifest.
TEST_F(UpdateControllerTest, SystemInstallItemPointsToThePackageManager) {
    // Set before make(), which copies it into the updater's settings.
    installModel = InstallModel::system;
    make();
    harness->launch();
    EXPECT_EQ(item().title, "Check for updates");
    respond(200, manifest("1.6.2"));  // the launch check
    const std::string available = "Lumeno 1.6.2 available · updates come from the system's package manager";
    EXPECT_EQ(item().title, available);
    EXPECT_TRUE(item().enabled());
    EXPECT_EQ(announced.back(), available);

    harness->run([&] { harness->menu->activate(Item::update); });
    EXPECT_EQ(item().title, "Checking for update…");
    respond(200, manifest("1.6.2"));
    EXPECT_EQ(item().title, available);
    // No request is waiting, and with a count of two both were manifests. A download would have
    // added a third that nobody answered.
    EXPECT_EQ(http->count(), answered) << "only the two manifest checks were sent";
    EXPECT_EQ(http->count(), 2U);
    EXPECT_FALSE(updates->stagedVersion());
    EXPECT_TRUE(launcher->calls.empty());

    harness->run([&] { harness->menu->activate(Item::update); });
    respond(200, manifest("1.6.1"));
    EXPECT_EQ(item().title, "Lumeno is up to date");
}

// One row of the launch test: the record found in the defaults, the version now running, and the
// record and item title expected afterwards. An empty `stored` means that no record exists.
struct LaunchCheck {
    const char* name;
    std::optional<json> stored;
    std::string clientVersion;
    std::optional<json> after;  // the record afterwards
    std::string title;
};

void PrintTo(const LaunchCheck& check, std::ostream* out) { *out << check.name; }

class UpdateActivationAtLaunch : public UpdateControllerTest, public ::testing::WithParamInterface<LaunchCheck> {};

TEST_P(UpdateActivationAtLaunch, ReadsTheRecordOfThePreviousRestart) {
    auto defaults = std::make_shared<MemoryDefaults>();
    if (GetParam().stored) defaults->values["updateActivation"] = *GetParam().stored;
    make(std::string("device-token"), GetParam().clientVersion, defaults);
    harness->launch();
    auto expected = GetParam().after;
    // A null updated_at in a row stands for the present simulated time, which is not known when
    // the rows are written. contains() is false for a JSON value that is not an object, so the
    // plain string row passes through unchanged.
    if (expected && expected->contains("updated_at") && (*expected)["updated_at"].is_null()) {
        (*expected)["updated_at"] = harness->time->now();
    }
    EXPECT_EQ(activation(), expected);
    // The launch check is still unanswered at this point, so the title comes from the record
    // alone.
    EXPECT_EQ(item().title, GetParam().title);
    EXPECT_TRUE(item().enabled());
}

// The fixed updated_at tells an untouched record from a rewritten one: a record completed at
// launch gets the simulated time, and one left alone keeps 1.7e9.
const json launching = {{"version", "1.6.2"}, {"state", "launching"}, {"updated_at", 1.7e9}};
const json completedOld = {{"version", "1.6.1"}, {"state", "completed"}, {"updated_at", 1.7e9}};

// A "launching" record for 1.6.2 is marked completed when 1.6.2 is running, but with 1.6.1 running
// it means the restart did not get through, so the record stays and the item says so. Completed
// records and values that are not objects change nothing.
INSTANTIATE_TEST_SUITE_P(
    Records, UpdateActivationAtLaunch,
    ::testing::Values(
        LaunchCheck{"Absent", std::nullopt, "1.6.2", std::nullopt, "Check for updates"},
        LaunchCheck{"NewVersionCompletes", launching, "1.6.2",
                    json{{"version", "1.6.2"}, {"state", "completed"}, {"updated_at", nullptr}}, "Check for updates"},
        LaunchCheck{"OldVersionSeesInterruption", launching, "1.6.1", launching,
                    "Previous update restart was interrupted — click to retry"},
        LaunchCheck{"CompletedLongAgo", completedOld, "1.6.2", completedOld, "Check for updates"},
        LaunchCheck{"NotAnObject", json("launching"), "1.6.1", json("launching"), "Check for updates"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(UpdateControllerTest, InterruptedItemRunsAManualCheck) {
    auto defaults = std::make_shared<MemoryDefaults>();
    defaults->values["updateActivation"] = launching;
    make(std::string("device-token"), "1.6.1", defaults);
    harness->launch();
    respond(404, "");  // the launch check
    EXPECT_EQ(item().title, "Previous update restart was interrupted — click to retry");
    // No version is staged in this process, so the click sends a new manifest request instead of
    // starting a restart. That request stays open, and TearDown answers it.
    harness->run([&] { harness->menu->activate(Item::update); });
    EXPECT_EQ(item().title, "Checking for update…");
    EXPECT_EQ(http->count(), 2u);
}

}  // namespace
}  // namespace lumeno::testing
