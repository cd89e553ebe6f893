#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <set>

#include "DiagnosticUpload.h"
#include "Diagnostics/MacDiagnostics.h"
#include "Json.h"
#include "Service/API.h"
#include "Service/ScriptedHttpClient.h"
#include "SimulatedTime.h"
#include "TemporaryDirectory.h"

using namespace lumeno;
using nlohmann::json;

namespace {

const char* const syncing = "Diagnostics: syncing\u2026";
const char* const synced = "Diagnostics: synced";

// The service as the upload sees it: requests wait until the test answers them.
struct FakeService {
    bool token = true;
    std::vector<json> bodies;
    std::vector<std::function<void(Result<json>)>> completions;

    MacDiagnostics::Uploader uploader() {
        return {[this] { return token; },
                [this](const json& body, std::function<void(Result<json>)> completion) {
                    bodies.push_back(body);
                    completions.push_back(std::move(completion));
                }};
    }

    std::vector<std::string> hashes(std::size_t request) const {
        std::vector<std::string> list;
        for (const auto& event : bodies.at(request)["events"]) list.push_back(event["event_hash"].get<std::string>());
        return list;
    }
    void acknowledge(std::size_t request) { completions.at(request)(json{{"accepted", hashes(request)}}); }
};

struct Harness {
    lumeno::testing::TemporaryDirectory home;
    // On the real wall clock, so that reports written now are recent.
    std::shared_ptr<lumeno::testing::SimulatedTime> time =
        lumeno::testing::SimulatedTime::create(1000, static_cast<double>(::time(nullptr)));
    SerialQueueRef main = time->makeQueue("main");
    std::filesystem::path logs = home.path() / "Library/Logs/Lumeno";
    std::filesystem::path reports = home.path() / "Library/Logs/DiagnosticReports";
    std::unique_ptr<MacDiagnostics> diagnostics = make(logs);
    FakeService service;
    std::vector<std::string> statuses;

    std::unique_ptr<MacDiagnostics> make(Result<std::filesystem::path> directory) {
        return std::make_unique<MacDiagnostics>(std::move(directory), "1.6.1", *time,
                                                time->makeQueue("lumeno.diagnostics-upload"), reports);
    }
    void sync() {
        main->async([this] {
            diagnostics->sync(service.uploader(), main, [this](const std::string& text) { statuses.push_back(text); });
        });
        time->runUntilIdle();
    }
    std::vector<std::string> ledger() const { return DiagnosticUpload::readLedger(logs / DiagnosticUpload::ledgerFileName); }
    std::size_t journalSize() const { return diagnostics->journal()->snapshot()->size(); }
};

}  // namespace

TEST(DiagnosticsSync, WithoutATokenNothingHappens) {
    Harness h;
    h.service.token = false;
    h.sync();
    EXPECT_TRUE(h.statuses.empty());
    EXPECT_TRUE(h.service.bodies.empty());
    EXPECT_EQ(h.diagnostics->uploadAttempt().state(), "idle");
    EXPECT_EQ(h.time->pendingTasks(), 0u);
}

TEST(DiagnosticsSync, TwoHundredFiftyRecordsGoInThreeBatchesThenNothing) {
    Harness h;
    while (h.journalSize() < 250) h.diagnostics->record("capture_ready", {{"stage", "test"}});
    ASSERT_EQ(h.journalSize(), 250u);

    std::vector<std::size_t> sizes;
    for (int attempt = 0; attempt < 3; ++attempt) {
        h.sync();
        ASSERT_EQ(h.service.bodies.size(), static_cast<std::size_t>(attempt + 1));
        sizes.push_back(h.service.bodies.back()["events"].size());
        h.service.acknowledge(static_cast<std::size_t>(attempt));
        h.time->runUntilIdle();
        EXPECT_EQ(h.statuses.back(), synced);
        h.time->advance(30);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(h.ledger().size(), 250u);

    h.sync();
    EXPECT_EQ(h.service.bodies.size(), 3u);
    EXPECT_EQ(h.statuses, (std::vector<std::string>{syncing, synced, syncing, synced, syncing, synced, syncing, synced}));
    EXPECT_EQ(h.diagnostics->uploadAttempt().state(), "completed");

    // Each record went exactly once, oldest first, with its hash.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < 3; ++i) {
        for (const auto& hash : h.service.hashes(i)) EXPECT_TRUE(seen.insert(hash).second);
    }
    EXPECT_EQ(h.service.bodies[0]["events"][0]["event"], "process_started");
}

TEST(DiagnosticsSync, AcknowledgementThatDoesNotMatchLeavesTheLedger) {
    struct Case {
        const char* name;
        std::function<Result<json>(std::vector<std::string>)> answer;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"reordered",
         [](std::vector<std::string> hashes) -> Result<json> {
             std::swap(hashes[0], hashes[1]);
             return json{{"accepted", hashes}};
         },
         "Diagnostics: upload failed (LumenoDiagnostics 1); retries automatically"},
        {"short",
         [](std::vector<std::string> hashes) -> Result<json> {
             hashes.pop_back();
             return json{{"accepted", hashes}};
         },
         "Diagnostics: upload failed (LumenoDiagnostics 1); retries automatically"},
        {"client time-out",
         [](std::vector<std::string>) -> Result<json> {
             return Error::make(Error::urlDomain, URLError::timedOut, "The request timed out.");
         },
         "Diagnostics: upload failed (NSURLErrorDomain -1001); retries automatically"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.diagnostics->record("capture_ready");
        h.sync();
        ASSERT_EQ(h.service.bodies.size(), 1u);
        h.service.completions[0](c.answer(h.service.hashes(0)));
        h.time->runUntilIdle();
        EXPECT_EQ(h.statuses, (std::vector<std::string>{syncing, c.status}));
        EXPECT_EQ(h.diagnostics->uploadAttempt().state(), "failed");
        EXPECT_FALSE(std::filesystem::exists(h.logs / DiagnosticUpload::ledgerFileName));

        // The next attempt sends the whole batch again.
        h.time->advance(30);
        h.sync();
        ASSERT_EQ(h.service.bodies.size(), 2u);
        EXPECT_EQ(h.service.bodies[1], h.service.bodies[0]);
    }
}

TEST(DiagnosticsSync, AttemptTimesOutAndALateAnswerOnlyWritesTheLedger) {
    Harness h;
    h.sync();
    ASSERT_EQ(h.service.bodies.size(), 1u);
    // A second sync while the first runs changes nothing.
    h.sync();
    EXPECT_EQ(h.service.bodies.size(), 1u);
    h.time->advance(49);
    EXPECT_EQ(h.statuses, (std::vector<std::string>{syncing}));
    h.time->advance(1);
    EXPECT_EQ(h.statuses, (std::vector<std::string>{syncing, "Diagnostics: timed out; retries automatically"}));
    EXPECT_EQ(h.diagnostics->uploadAttempt().state(), "timed_out");

    // The next sync starts over; then the first answer arrives late.
    h.diagnostics->record("capture_ready");
    h.sync();
    ASSERT_EQ(h.service.bodies.size(), 2u);
    h.service.acknowledge(0);
    h.time->runUntilIdle();
    EXPECT_EQ(h.statuses.back(), syncing);
    EXPECT_EQ(h.diagnostics->uploadAttempt().state(), "running");
    EXPECT_EQ(h.ledger(), h.service.hashes(0));

    // The running attempt's own answer adds to what the late one wrote.
    h.service.acknowledge(1);
    h.time->runUntilIdle();
    EXPECT_EQ(h.statuses.back(), synced);
    EXPECT_EQ(h.ledger().size(), h.service.hashes(0).size() + h.service.hashes(1).size());
}

// Quit while an attempt is under way: the service goes before its worker has run what it queued.
TEST(DiagnosticsSync, WorkLeftBehindAtDestructionDoesNothing) {
    {
        SCOPED_TRACE("collection still queued on the worker");
        Harness h;
        h.diagnostics->sync(h.service.uploader(), h.main, [&h](const std::string& text) { h.statuses.push_back(text); });
        ASSERT_GT(h.time->pendingTasks(), 0u);
        h.diagnostics.reset();
        h.time->advance(60);
        EXPECT_TRUE(h.service.bodies.empty());
        EXPECT_EQ(h.statuses, (std::vector<std::string>{syncing}));
        EXPECT_EQ(h.time->pendingTasks(), 0u);
    }
    {
        SCOPED_TRACE("upload answered afterwards");
        Harness h;
        h.sync();
        ASSERT_EQ(h.service.bodies.size(), 1u);
        h.diagnostics.reset();
        h.service.acknowledge(0);
        h.time->advance(60);
        EXPECT_EQ(h.statuses, (std::vector<std::string>{syncing}));
        EXPECT_EQ(h.time->pendingTasks(), 0u);
    }
}

// Every heartbeat changes the journal file's modification time; a bad line in it still goes once.
TEST(DiagnosticsSync, AnUnreadableJournalLineIsSentOnce) {
    Harness h;
    std::ofstream(h.logs / "events.jsonl", std::ios::binary | std::ios::app) << "{\"event\":\"torn\n";
    const auto unreadable = [&h](std::size_t request) {
        std::size_t count = 0;
        for (const auto& event : h.service.bodies.at(request)["events"]) {
            count += event["event"] == "journal_record_unreadable";
        }
        return count;
    };
    h.sync();
    ASSERT_EQ(h.service.bodies.size(), 1u);
    EXPECT_EQ(unreadable(0), 1u);
    h.service.acknowledge(0);
    h.time->runUntilIdle();

    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        h.time->advance(30);
        h.diagnostics->record("app_heartbeat");
        const struct timespec later[2] = {{::time(nullptr) + static_cast<time_t>(100 * attempt), 0},
                                          {::time(nullptr) + static_cast<time_t>(100 * attempt), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (h.logs / "events.jsonl").c_str(), later, 0), 0);
        h.sync();
        ASSERT_EQ(h.service.bodies.size(), attempt + 1);
        EXPECT_EQ(unreadable(attempt), 0u);
        EXPECT_EQ(h.service.bodies.at(attempt)["events"].size(), 1u);
        h.service.acknowledge(attempt);
        h.time->runUntilIdle();
    }
}

TEST(DiagnosticsSync, WallClockSetBackDoesNotStrandTheAttempt) {
    Harness h;
    h.sync();
    h.time->shiftWallClock(-3600);
    h.time->advance(50);
    EXPECT_EQ(h.statuses.back(), "Diagnostics: timed out; retries automatically");
}

TEST(DiagnosticsSync, CollectionFailures) {
    Harness h;
    h.diagnostics = h.make(Error::make(Error::posixDomain, 13, "no home"));
    h.sync();
    EXPECT_EQ(h.statuses,
              (std::vector<std::string>{syncing, "Diagnostics: collection failed (2); retries automatically"}));
    EXPECT_TRUE(h.service.bodies.empty());

    // A report whose attributes cannot be read fails the collection; the next attempt tries again.
    Harness broken;
    std::filesystem::create_directories(broken.reports);
    std::filesystem::create_symlink(broken.reports / "gone", broken.reports / "LumenoMac-1.ips");
    broken.sync();
    EXPECT_EQ(broken.statuses.back(), "Diagnostics: collection failed (2); retries automatically");
    std::filesystem::remove(broken.reports / "LumenoMac-1.ips");
    broken.time->advance(30);
    broken.sync();
    EXPECT_EQ(broken.service.bodies.size(), 1u);
}

TEST(DiagnosticsSync, CrashEvidenceGoesFirstAndOnlyOnce) {
    Harness h;
    std::filesystem::create_directories(h.reports);
    for (const char* name : {"LumenoMac-2026-01-02.ips", "LumenoMac-2026-01-01.ips"}) {
        std::ofstream(h.reports / name) << Json::compact(json{{"incident_id", name}}) << "\n"
                                        << Json::compact(json{{"procName", "LumenoMac"}});
    }
    std::ofstream(h.reports / "LumenoMac-2026-01-03.ips") << "{}\n{broken";
    h.sync();
    ASSERT_EQ(h.service.bodies.size(), 1u);
    const auto& events = h.service.bodies[0]["events"];
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0]["session"], "LumenoMac-2026-01-01.ips");
    EXPECT_EQ(events[1]["session"], "LumenoMac-2026-01-02.ips");
    EXPECT_EQ(events[2]["event"], "crash_report_unreadable");
    EXPECT_EQ(events[2]["session"], "LumenoMac-2026-01-03");
    EXPECT_EQ(events[3]["event"], "process_started");
    h.service.acknowledge(0);
    h.time->runUntilIdle();

    h.time->advance(30);
    h.diagnostics->record("capture_ready");
    h.sync();
    ASSERT_EQ(h.service.bodies.size(), 2u);
    ASSERT_EQ(h.service.bodies[1]["events"].size(), 1u);
    EXPECT_EQ(h.service.bodies[1]["events"][0]["event"], "capture_ready");
}

// The same path through the real service client over a scripted HTTP client.
TEST(DiagnosticsSync, ThroughTheServiceClient) {
    Harness h;
    auto http = std::make_shared<lumeno::testing::ScriptedHttpClient>();
    API api(http, "https://127.0.0.1:8443");
    auto runSync = [&] {
        h.main->async([&] {
            h.diagnostics->sync(api, h.main, [&h](const std::string& text) { h.statuses.push_back(text); });
        });
        h.time->runUntilIdle();
    };
    runSync();
    EXPECT_EQ(http->count(), 0u);
    EXPECT_TRUE(h.statuses.empty());

    api.setToken("lu_capture_secret");
    runSync();
    ASSERT_EQ(http->count(), 1u);
    const auto& request = http->request(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://127.0.0.1:8443/api/device/diagnostics");
    EXPECT_EQ(request.idleTimeout, 15);
    auto body = Json::parse(request.body.value_or(""));
    ASSERT_TRUE(body.has_value());
    json accepted = json::array();
    for (const auto& event : (*body)["events"]) accepted.push_back(event["event_hash"]);
    http->respond(0, 200, Json::compact(json{{"accepted", accepted}}));
    h.time->runUntilIdle();
    EXPECT_EQ(h.statuses, (std::vector<std::string>{syncing, synced}));
    EXPECT_EQ(h.ledger().size(), accepted.size());

    h.time->advance(30);
    h.diagnostics->record("capture_ready");
    runSync();
    ASSERT_EQ(http->count(), 2u);
    http->respond(1, 503, R"({"error":"busy"})");
    h.time->runUntilIdle();
    EXPECT_EQ(h.statuses.back(), "Diagnostics: upload failed (Lumeno 503); retries automatically");
}
