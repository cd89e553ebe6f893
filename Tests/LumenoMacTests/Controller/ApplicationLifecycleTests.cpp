/*
 * Runs the application controller on simulated time and checks its status text, menu, heartbeat,
 * sleep and wake handling, and quitting. A test typically launches or starts listening through the
 * harness, acts on the main queue, answers the fake service's requests by hand and then compares
 * statuses, request counts and recorded events. Requests stay open until the test answers them,
 * which lets it look at the state in between. The status-line test needs none of this and calls
 * the shortening function directly.
 */
#include <gtest/gtest.h>

#include "Controller/ControllerHarness.h"
#include "Controller/StatusLine.h"
#include "Text.h"

namespace lumeno::testing {
namespace {

using nlohmann::json;
using Item = StatusMenu::Item;

// Counts pieces, not bytes: 56 flags of eight bytes each make a string of 448 bytes.
std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Up to 56 characters stay as they are; a longer text keeps 55 and gets an ellipsis, which makes
// 56 again. Characters are counted as the reader sees them, so an "e" with its combining accent is
// one although it takes three bytes, and a cut never splits a flag or strips an accent.
TEST(StatusLine, ShortensToFiftySixCharactersAndJoinsLines) {
    struct Case {
        const char* name;
        std::string text;
        std::string line;
    };
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one character, eight bytes
    const std::vector<Case> cases = {
        {"short", "Listening", "Listening"},
        {"exactly 56", repeat("a", 56), repeat("a", 56)},
        {"57", repeat("a", 57), repeat("a", 55) + "…"},
        {"60", repeat("b", 60), repeat("b", 55) + "…"},
        {"two lines", "Final words\nfailed", "Final words failed"},
        {"56 flags", repeat(flag, 56), repeat(flag, 56)},
        {"57 flags", repeat(flag, 57), repeat(flag, 55) + "…"},
        {"combining marks", repeat("e\xCC\x81", 58), repeat("e\xCC\x81", 55) + "…"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StatusLine::menuLine(c.text), c.line);
    }
}

TEST(ApplicationLifecycle, SetStatusIsPostedInOrderAndKeepsTheWholeText) {
    ControllerHarness h(std::nullopt);
    const std::string longText = repeat("x", 60) + "\nsecond line";
    h.app->setStatus("first");
    h.app->setStatus(longText);
    EXPECT_EQ(h.app->statusRevision(), 0);  // nothing applied before the main queue runs
    h.run([&] {
        h.app->setStatus("posted from the main queue");
        // Two, not three: the earlier posts have been applied by now, but a call made on the main
        // queue is posted too and waits its turn.
        EXPECT_EQ(h.app->statusRevision(), 2);
    });
    EXPECT_EQ(h.statuses, (std::vector<std::string>{"first", longText, "posted from the main queue"}));
    EXPECT_EQ(h.app->statusRevision(), 3);
    h.app->setStatus(longText);
    h.time->runUntilIdle();
    // The full text keeps its line break and second line; only the menu title is shortened, here
    // from 60 letters to 55 and the ellipsis.
    EXPECT_EQ(h.app->fullCaptureStatus(), longText);
    EXPECT_EQ(h.menu->entry(Item::status).title, repeat("x", 55) + "…");
}

// The item is checked after a status update that follows each token change, in both directions: it
// goes away when a token appears and comes back when the token is removed.
TEST(ApplicationLifecycle, ConnectItemIsShownExactlyWithoutToken) {
    ControllerHarness h(std::nullopt);
    h.launch();
    EXPECT_FALSE(h.menu->entry(Item::connect).hidden);
    h.service->setToken("t");
    h.app->setStatus("anything");
    h.time->runUntilIdle();
    EXPECT_TRUE(h.menu->entry(Item::connect).hidden);
    h.service->setToken(std::nullopt);
    h.app->setStatus("again");
    h.time->runUntilIdle();
    EXPECT_FALSE(h.menu->entry(Item::connect).hidden);
}

TEST(ApplicationLifecycle, MenuHasFifteenEntriesInOrderWithTheirActions) {
    ControllerHarness h;
    h.launch();
    struct Expected {
        Item item;
        const char* title;
        bool enabled;
    };
    const std::vector<Expected> expected = {
        {Item::status, "Starting…", false},
        {Item::captureDetails, "Show capture details…", true},
        {Item::separatorAfterDetails, "", false},
        {Item::connect, "Connect this computer…", true},
        {Item::separatorAfterConnect, "", false},
        {Item::loginItem, "Open at login: checking…", true},
        {Item::audioRecovery, "Automatic audio recovery: Off…", true},
        {Item::devices, "Open Devices…", true},
        {Item::update, "Check for updates", true},
        {Item::version, "Version 1.6.1", false},
        {Item::recentAudio, "Open recent audio (30 minutes)…", true},
        {Item::diagnosticLogs, "Open diagnostic logs…", true},
        {Item::crashReports, "Open system crash reports…", true},
        {Item::diagnosticStatus, "Diagnostics: waiting for connection", false},
        {Item::quit, "Quit", true},
    };
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(h.menu->entries().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        const auto& entry = h.menu->entries()[i];
        EXPECT_EQ(entry.item, expected[i].item);
        EXPECT_EQ(entry.title, expected[i].title);
        EXPECT_EQ(entry.enabled(), expected[i].enabled);
    }
    EXPECT_EQ(h.menu->entry(Item::quit).keyEquivalent, "q");
    // Items of parts that are not built yet exist and do nothing harmful when chosen.
    h.run([&] {
        h.menu->activate(Item::captureDetails);
        h.menu->activate(Item::update);
        h.menu->activate(Item::loginItem);
        h.menu->activate(Item::audioRecovery);
    });
}

// Folders are recorded in the order they were chosen, which differs from the menu's order; the
// devices page is recorded separately as a URL.
TEST(ApplicationLifecycle, FolderAndPageActionsOpenTheirTargets) {
    ControllerHarness h;
    h.launch();
    h.run([&] {
        h.menu->activate(Item::diagnosticLogs);
        h.menu->activate(Item::recentAudio);
        h.menu->activate(Item::crashReports);
        h.menu->activate(Item::devices);
    });
    EXPECT_EQ(h.workspace->folders,
              (std::vector<std::string>{"/home/ada/Library/Logs/Lumeno",
                                        "/home/ada/Library/Application Support/Lumeno/Recovery Audio",
                                        "/home/ada/Library/Logs/DiagnosticReports"}));
    EXPECT_EQ(h.workspace->urls, (std::vector<std::string>{"https://127.0.0.1:8443/"}));
}

TEST(ApplicationLifecycle, HeartbeatEveryThirtySeconds) {
    ControllerHarness h;
    h.listen();
    const auto heartbeats = [&] {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& [name, fields] : h.recorder->events) {
            if (name == "main_loop_heartbeat") out.push_back(fields);
        }
        return out;
    };
    h.time->advance(28.9);  // 30 s after launch
    EXPECT_TRUE(heartbeats().empty());
    // One second had already passed before listening began, so 1 + 28.9 + 0.1 makes the full
    // thirty.
    h.time->advance(0.1);
    ASSERT_EQ(heartbeats().size(), 1u);
    EXPECT_EQ(heartbeats()[0], (std::map<std::string, std::string>{{"listening", "true"}, {"desired", "true"}}));
    // The heartbeat goes on after capture stops and reports the changed state.
    h.run([&] { h.app->stopCapture(); });
    h.time->advance(30);
    ASSERT_EQ(heartbeats().size(), 2u);
    EXPECT_EQ(heartbeats()[1].at("listening"), "false");
}

// Sleep ends the session but not the wish to listen, and that wish is what lets the wake start
// capture again.
TEST(ApplicationLifecycle, SleepCancelsTheSessionAndWakeResumesAfterTwoSeconds) {
    ControllerHarness h;
    const auto session = h.listen();
    h.deliver(session->callbacks.onReady);
    h.run([&] { h.sleepWake->sleep(); });
    EXPECT_EQ(session->cancels, 1);
    EXPECT_EQ(h.status(), "Sleeping · capture will resume after wake");
    EXPECT_TRUE(h.app->desiredListening());
    EXPECT_TRUE(h.app->recovery().sleeping());
    // Sleeping does not release the lease, unlike quitting.
    EXPECT_EQ(h.service->count("DELETE", h.leasePath()), 0u);
    EXPECT_EQ(h.recorder->count("device_sleep"), 1u);
    h.time->advance(60);  // no renewals while asleep
    EXPECT_EQ(h.service->count("PUT", h.leasePath()), 0u);

    h.run([&] { h.sleepWake->wake(); });
    EXPECT_EQ(h.status(), "Waking microphone…");
    h.time->advance(1.99);
    // The one request counted here is from the first start; the resume adds the second when the
    // two seconds are full, 1.99 + 0.01.
    EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), 1u);
    h.time->advance(0.01);
    EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), 2u);
    // A new session is made only once the lease is granted again; the cancelled one is not reused.
    h.grantLease();
    EXPECT_EQ(h.sessions->sessions.size(), 2u);
}

// The second sleep falls one second into the two-second wake delay. Ten more seconds go far past
// the moment of the resume, so a timer left running would show up as a second preference request.
TEST(ApplicationLifecycle, SleepWithinTheWakeDelayCancelsTheResume) {
    ControllerHarness h;
    h.listen();
    h.run([&] { h.sleepWake->sleep(); });
    h.run([&] { h.sleepWake->wake(); });
    h.time->advance(1);
    h.run([&] { h.sleepWake->sleep(); });
    h.time->advance(10);
    EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), 1u);
    EXPECT_EQ(h.status(), "Sleeping · capture will resume after wake");
}

TEST(ApplicationLifecycle, SleepDuringBackoffDropsTheRetry) {
    ControllerHarness h;
    h.launch();
    h.time->advance(1);
    // The failed request puts the controller into its retry wait, which the sleep must then clear.
    h.service->answer("PUT", "/api/device/preference", ControllerHarness::offline());
    EXPECT_TRUE(h.app->reconnectPending());
    h.run([&] { h.sleepWake->sleep(); });
    EXPECT_FALSE(h.app->reconnectPending());
    h.time->advance(30);
    EXPECT_EQ(h.service->count("PUT", "/api/device/preference"), 1u);
}

// Without a token and with this alert choice the controller is not meant to listen, so waking has
// nothing to resume. Five seconds outlast the wake delay, and the empty request list shows that
// nothing was even tried.
TEST(ApplicationLifecycle, WakeWhilePausedShowsPausedAndStartsNothing) {
    ControllerHarness h(std::nullopt);
    h.alerts->choice = 1;
    h.launch();
    h.run([&] { h.sleepWake->sleep(); });
    h.run([&] { h.sleepWake->wake(); });
    h.time->advance(5);
    EXPECT_EQ(h.status(), "Paused");
    EXPECT_TRUE(h.service->requests.empty());
}

// With a session, quitting first lets it drain, then releases the lease, then terminates; without
// one it goes straight to the release. Each variant runs with a release that succeeds and one that
// fails, since being offline must not keep the application open.
TEST(ApplicationLifecycle, QuitDrainsReleasesOnceAndTerminatesAfterTheAnswer) {
    struct Case {
        const char* name;
        bool withSession;
        bool releaseFails;
    };
    for (const auto& c : {Case{"session", true, false}, Case{"session, offline", true, true},
                          Case{"no session", false, false}, Case{"no session, offline", false, true}}) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        std::shared_ptr<FakeSession> session;
        if (c.withSession) {
            session = h.listen();
            h.deliver(session->callbacks.onReady);
        } else {
            h.launch();
        }
        // Drops the statuses from starting up, so the exact comparison further down sees only
        // those of the quit.
        h.statuses.clear();
        h.run([&] { h.menu->activate(Item::quit); });
        h.run([&] { h.app->quit(); });  // a second Quit changes nothing
        EXPECT_TRUE(h.app->quitting());
        EXPECT_EQ(h.recorder->count("quit_requested"), 1u);
        if (c.withSession) {
            EXPECT_EQ(h.status(), "Finishing last words…");
            EXPECT_EQ(session->stops, 1);
            // The release is held back until the session has completed.
            EXPECT_EQ(h.service->count("DELETE", h.leasePath()), 0u);
            h.time->advance(3);
            h.deliver(session->callbacks.onComplete);
        }
        EXPECT_EQ(h.status(), "Paused");
        ASSERT_EQ(h.service->count("DELETE", h.leasePath()), 1u);
        // The release has been sent but not answered, and termination waits for that answer.
        EXPECT_EQ(h.terminations, 0);
        h.service->answer("DELETE", h.leasePath(),
                          c.releaseFails ? Result<json>(ControllerHarness::offline()) : Result<json>(json::object()));
        EXPECT_EQ(h.terminations, 1);
        if (c.withSession) {
            EXPECT_EQ(h.statuses, (std::vector<std::string>{"Finishing last words…", "Paused"}));
        }
        // A minute later there is still one release and one termination, so a failed release is
        // not retried.
        h.time->advance(60);
        EXPECT_EQ(h.service->count("DELETE", h.leasePath()), 1u);
        EXPECT_EQ(h.terminations, 1);
    }
}

TEST(ApplicationLifecycle, QuitWhoseDrainFailsStillReleasesAndTerminates) {
    ControllerHarness h;
    const auto session = h.listen();
    h.run([&] { h.app->quit(); });
    // The failure ends the drain just as completion would, but its message stays as the status
    // instead of "Paused".
    h.deliver([&] { session->callbacks.onFailure(Error::make("Lumeno", 3, "Final words did not finish")); });
    EXPECT_EQ(h.status(), "Final words did not finish");
    h.service->answer("DELETE", h.leasePath(), json::object());
    EXPECT_EQ(h.terminations, 1);
}

// Sleep cancels the draining session, so no completion will come and the quit must go on without
// it. The lease is therefore released at once, whereas an ordinary sleep keeps it.
TEST(ApplicationLifecycle, SleepDuringTheQuitDrainStillFinishesTheQuit) {
    ControllerHarness h;
    const auto session = h.listen();
    h.run([&] { h.app->quit(); });
    h.run([&] { h.sleepWake->sleep(); });
    EXPECT_EQ(session->cancels, 1);
    ASSERT_EQ(h.service->count("DELETE", h.leasePath()), 1u);
    h.service->answer("DELETE", h.leasePath(), ControllerHarness::offline());
    EXPECT_EQ(h.terminations, 1);
}

}  // namespace
}  // namespace lumeno::testing
