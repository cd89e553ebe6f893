/*
 * Tests the service's HTTP interface from the outside. Each test starts its own RunningService and
 * sends requests with a ServiceClient; control calls switch the feed, revoke tokens, deploy
 * revisions or publish updates, and the public endpoints must then show the change. Several tests
 * also read back the files the service writes in its state folder. Steps within a test build on
 * earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>
#include <sstream>

#include "Json.h"
#include "ServiceClient.h"
#include "Sha256.h"

namespace lumeno::testing {
namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parses one JSON value per line and throws on a malformed or blank line. A missing file gives an
// empty list, which the callers' size checks catch.
std::vector<nlohmann::json> readLines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream text(readText(path));
    for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// The connection id the tests lease: 32 hexadecimal digits. It also forms the last part of the
// lease path.
constexpr const char* connection = "0123456789ABCDEF0123456789ABCDEF";

TEST(ServiceApi, EveryDeviceEndpointRefusesAMissingUnknownOrRevokedToken) {
    RunningService running;
    auto client = running.client();
    auto token = running.connectDevice();
    const std::vector<std::pair<std::string, std::string>> endpoints = {
        {"GET", "/api/device/preference"},      {"PUT", "/api/device/preference"},
        {"POST", "/api/device/lease"},          {"PUT", std::string("/api/device/lease/") + connection},
        {"DELETE", std::string("/api/device/lease/") + connection}, {"POST", "/api/device/diagnostics"}};
    for (const auto& [method, path] : endpoints) {
        // A missing token and an unknown one share status 401 and differ by code, so a client can
        // tell them apart.
        auto missing = client.request(method, path, "{}");
        EXPECT_EQ(missing.status, 401u) << method << " " << path;
        EXPECT_EQ(missing.json()["code"], "unauthorized");
        auto unknown = client.authorized(method, path, "lu_capture_forged", nlohmann::json::object());
        EXPECT_EQ(unknown.status, 401u) << method << " " << path;
        EXPECT_EQ(unknown.json()["code"], "invalid_token");
    }
    EXPECT_EQ(client.control("POST", "revoke", {{"token", token}}).status, 200u);
    auto revoked = client.authorized("POST", "/api/device/lease", token, nlohmann::json{{"connection_id", connection}});
    EXPECT_EQ(revoked.status, 401u);
    EXPECT_EQ(revoked.json()["code"], "token_revoked");
    EXPECT_TRUE(revoked.json()["error"].is_string());

    // The first token is already revoked, so another device tries a chosen status: 410 is taken
    // over, while 500 makes the control call itself fail with 400.
    auto other = running.connectDevice();
    EXPECT_EQ(client.control("POST", "revoke", {{"token", other}, {"status", 410}}).status, 200u);
    EXPECT_EQ(client.authorized("GET", "/api/device/preference", other).status, 410u);
    EXPECT_EQ(client.control("POST", "revoke", {{"token", other}, {"status", 500}}).status, 400u);
}

// Follows one lease through its life: taken, renewed, renewed across deployments, refused to a
// second device, released, and refused for renewal. The revision read at the start is the baseline
// for the later comparisons.
TEST(ServiceApi, LeaseRules) {
    RunningService running;
    auto client = running.client();
    auto token = running.connectDevice();
    auto lease = std::string("/api/device/lease/") + connection;

    auto taken = client.authorized("POST", "/api/device/lease", token, nlohmann::json{{"connection_id", connection}});
    ASSERT_EQ(taken.status, 200u) << taken.body;
    auto body = taken.json();
    EXPECT_EQ(body["connection_id"], connection);
    EXPECT_TRUE(body["expires_at"].is_number());
    // The expiry counts seconds since the Unix epoch, as time() does, and must lie in the future.
    EXPECT_GT(body["expires_at"].get<double>(), static_cast<double>(std::time(nullptr)));
    auto revision = body["backend_revision"].get<std::string>();
    EXPECT_EQ(revision.size(), 40u);
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto renewed = client.authorized("PUT", lease, token);
    EXPECT_EQ(renewed.status, 200u);
    EXPECT_EQ(renewed.json()["backend_revision"], revision);

    // A redeployed backend shows in the next renewal; a null revision is passed on as null.
    auto deployed = client.control("POST", "deploy").json()["backend_revision"].get<std::string>();
    EXPECT_NE(deployed, revision);
    EXPECT_EQ(client.authorized("PUT", lease, token).json()["backend_revision"], deployed);
    client.control("POST", "deploy", {{"revision", nullptr}});
    EXPECT_TRUE(client.authorized("PUT", lease, token).json()["backend_revision"].is_null());

    // The first device still holds the lease, so the same connection id is refused to a second
    // device although its token is valid.
    auto other = running.connectDevice("Other");
    auto held = client.authorized("POST", "/api/device/lease", other, nlohmann::json{{"connection_id", connection}});
    EXPECT_EQ(held.status, 409u);
    EXPECT_EQ(held.json()["code"], "lease_held");

    auto released = client.authorized("DELETE", lease, token);
    EXPECT_EQ(released.json(), nlohmann::json({{"released", true}}));
    // Releasing twice is not an error; the second answer reports that there was nothing left to
    // release.
    EXPECT_EQ(client.authorized("DELETE", lease, token).json(), nlohmann::json({{"released", false}}));
    // A released lease answers like one that ran out, so clients can handle both with one code.
    auto expired = client.authorized("PUT", lease, token);
    EXPECT_EQ(expired.status, 409u);
    EXPECT_EQ(expired.json()["code"], "lease_expired");

    for (const auto& bad : {nlohmann::json::object(), nlohmann::json{{"connection_id", 5}},
                            nlohmann::json{{"connection_id", "../etc"}}, nlohmann::json{{"connection_id", ""}}}) {
        EXPECT_EQ(client.authorized("POST", "/api/device/lease", token, bad).status, 400u) << bad;
    }
    // The id in the path is checked as well, and the answer is 400 rather than the 409 of a
    // well-formed id without a lease.
    EXPECT_EQ(client.authorized("PUT", "/api/device/lease/a.b", token).status, 400u);
}

TEST(ServiceApi, LeasesExpireAfterTheirTime) {
    RunningService running(false, /*leaseSeconds=*/0.05);
    auto client = running.client();
    auto token = running.connectDevice();
    client.authorized("POST", "/api/device/lease", token, nlohmann::json{{"connection_id", connection}});
    // Polls instead of sleeping for the 50 ms lease. The expired lease has to stay listed with
    // active false, because a vanished entry would read as null and not match.
    ASSERT_TRUE(eventually([&] { return client.controlState()["leases"][connection]["active"] == false; }));
    auto expired = client.authorized("PUT", std::string("/api/device/lease/") + connection, token);
    EXPECT_EQ(expired.status, 409u);
    EXPECT_EQ(expired.json()["code"], "lease_expired");
}

TEST(ServiceApi, ASwitchedOffFeedRefusesPreferenceLeaseAndLiveSocket) {
    RunningService running;
    auto client = running.client();
    // The device holds a lease before the feed goes off, so the refused renewal below comes from
    // the switch and not from a missing lease.
    auto token = running.leasedDevice(connection);
    for (unsigned status : {409u, 403u}) {
        ASSERT_EQ(client.control("POST", "feed", {{"enabled", false}, {"status", status}}).status, 200u);
        // The list is built first, so all three requests are sent before the first answer is
        // checked.
        for (auto answer :
             {client.authorized("PUT", "/api/device/preference", token, nlohmann::json{{"enabled", true}}),
              client.authorized("POST", "/api/device/lease", token, nlohmann::json{{"connection_id", connection}}),
              client.authorized("PUT", std::string("/api/device/lease/") + connection, token)}) {
            EXPECT_EQ(answer.status, status);
            EXPECT_EQ(answer.json()["code"], "feed_disabled");
        }
        auto live = running.liveClient();
        EXPECT_FALSE(live->connect(RunningService::liveHeaders(token, connection, "CAPTURE-1")));
        EXPECT_EQ(live->refusedStatus, status);
    }
    // Switching the preference off is always allowed.
    EXPECT_EQ(client.authorized("PUT", "/api/device/preference", token, nlohmann::json{{"enabled", false}}).status,
              200u);
    client.control("POST", "feed", {{"enabled", true}});
    auto enabled = client.authorized("PUT", "/api/device/preference", token, nlohmann::json{{"enabled", true}});
    EXPECT_EQ(enabled.json(), nlohmann::json({{"enabled", true}}));
    EXPECT_EQ(client.authorized("PUT", "/api/device/preference", token, nlohmann::json{{"enabled", "yes"}}).status,
              400u);
}

TEST(ServiceApi, LongPollAnswersWhenTheFeedIsSwitchedOnOrTheWaitEnds) {
    RunningService running;
    auto client = running.client();
    auto token = running.connectDevice();

    EXPECT_EQ(client.authorized("GET", "/api/device/preference?wait_enabled_ms=25000", token).json()["enabled"], true)
        << "an enabled feed answers at once";

    client.control("POST", "feed", {{"enabled", false}});
    EXPECT_EQ(client.authorized("GET", "/api/device/preference?wait_enabled_ms=20", token).json()["enabled"], false);
    EXPECT_EQ(client.authorized("GET", "/api/device/preference", token).json()["enabled"], false);
    EXPECT_EQ(client.authorized("GET", "/api/device/preference?wait_enabled_ms=soon", token).status, 400u);

    // The poll blocks its caller, so it runs on a thread of its own. Both threads can use the
    // client because request() builds its own io_context and connection on each call.
    auto waiting = std::async(std::launch::async, [&] {
        return client.authorized("GET", "/api/device/preference?wait_enabled_ms=25000", token);
    });
    // Waiting until the service counts the poll ensures that the feed is switched on during the
    // wait. Switched earlier, it would give the immediate answer tested above.
    ASSERT_TRUE(eventually([&] { return client.controlState()["waiting_polls"] == 1; }));
    client.control("POST", "feed", {{"enabled", true}});
    auto answer = waiting.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json()["enabled"], true);
    EXPECT_EQ(client.controlState()["waiting_polls"], 0);
}

TEST(ServiceApi, DiagnosticsAcknowledgeTheHashesInOrderAndKeepTheEvents) {
    RunningService running;
    auto client = running.client();
    auto token = running.connectDevice();
    nlohmann::json first = {{"event", "capture_reconnect"}, {"stage", "receive"}};
    nlohmann::json second = {{"event", "appkit_starting"}};
    // The hash covers the compact JSON of the record as it is before event_hash is added, so
    // client and service must serialise it identically.
    auto hashOf = [](const nlohmann::json& record) { return Sha256::hex(Json::compact(record)); };
    auto events = nlohmann::json::array();
    for (const auto& record : {first, second}) {
        auto event = record;
        event["event_hash"] = hashOf(record);
        events.push_back(event);
    }
    // This hash has the right form, 64 hexadecimal digits, but does not match the record. It is
    // acknowledged like the others, so acceptance does not depend on a match.
    auto wrong = nlohmann::json{{"event", "x"}, {"event_hash", std::string(64, 'a')}};
    events.push_back(wrong);

    auto answer = client.authorized("POST", "/api/device/diagnostics", token, nlohmann::json{{"events", events}});
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.json(), nlohmann::json({{"accepted", {hashOf(first), hashOf(second), std::string(64, 'a')}}}));

    auto kept = readLines(running.state() / "diagnostics" / "events.jsonl");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]["stage"], "receive");
    EXPECT_EQ(kept[0]["hash_verified"], true);
    EXPECT_EQ(kept[2]["hash_verified"], false) << "kept, but marked: the client computed a wrong hash";
    EXPECT_EQ(readLines(running.state() / "diagnostics" / "uploads.jsonl").size(), 1u);

    // The bodies break different rules: events absent, not a list, a number as entry, hash absent,
    // event not a string, and a hash that is too short.
    const std::vector<nlohmann::json> bad = {
        nlohmann::json::object(),
        {{"events", "none"}},
        {{"events", {1}}},
        {{"events", {{{"event", "x"}}}}},
        {{"events", {{{"event", 5}, {"event_hash", hashOf(second)}}}}},
        {{"events", {{{"event", "x"}, {"event_hash", "ABC"}}}}},
    };
    for (const auto& body : bad) {
        auto refused = client.authorized("POST", "/api/device/diagnostics", token, body);
        EXPECT_EQ(refused.status, 400u) << body;
        EXPECT_EQ(refused.json()["code"], "invalid_request");
    }
    // The count is still 1, so refused uploads leave no line.
    EXPECT_EQ(readLines(running.state() / "diagnostics" / "uploads.jsonl").size(), 1u);
}

TEST(ServiceApi, UpdateManifestAndArchiveComeFromTheStateFolder) {
    RunningService running;
    auto client = running.client();
    EXPECT_EQ(client.request("GET", "/client-version.json").status, 404u);

    // The archive lies beside the state folder, not in it, so the service has to take it from the
    // path given in the control call.
    auto archivePath = running.state() / ".." / "archive.zip";
    std::string archive = "PK\x03\x04 pretend zip";
    std::ofstream(archivePath, std::ios::binary) << archive;
    auto published = client.control("POST", "update", {{"version", "1.6.2"}, {"archive_path", archivePath.string()}});
    ASSERT_EQ(published.status, 200u) << published.body;

    auto manifest = client.request("GET", "/client-version.json").json();
    auto origin = "https://127.0.0.1:" + std::to_string(client.port());
    EXPECT_EQ(manifest["version"], "1.6.2");
    EXPECT_EQ(manifest["notarized"], true);
    EXPECT_EQ(manifest["download_sha256"], Sha256::hex(archive));
    EXPECT_EQ(manifest["download_url"], origin + "/updates/Lumeno-1.6.2.zip");
    auto download = client.request("GET", "/updates/Lumeno-1.6.2.zip");
    EXPECT_EQ(download.status, 200u);
    EXPECT_EQ(download.body, archive);
    EXPECT_EQ(download.headers["Content-Type"], "application/zip");

    // Files written by hand are served as they are, so broken manifests can be tested too.
    std::ofstream(running.state() / "updates" / "client-version.json") << "{\"version\": 3}";
    EXPECT_EQ(client.request("GET", "/client-version.json").body, "{\"version\": 3}");
    // An escaped and a plain step to the parent folder, a name with a leading dot and an absent
    // file all get 404, so the status does not tell them apart.
    for (const auto* target : {"/updates/..%2Fcontrol-token", "/updates/../control-token", "/updates/.hidden",
                               "/updates/missing.zip"}) {
        EXPECT_EQ(client.request("GET", target).status, 404u) << target;
    }
}

TEST(ServiceApi, RequestsAreRecordedAndTokensSurviveARestartOnTheSameFolder) {
    TemporaryDirectory folder;
    std::string token;
    {
        // The inner scope stops this service and joins its thread before the next one opens the
        // same folder.
        RunningService running(false, 60, folder.path() / "state");
        token = running.connectDevice();
        auto lines = readLines(running.state() / "requests.jsonl");
        ASSERT_FALSE(lines.empty());
        // The start request is the first one connectDevice sends, so it must be the first line of
        // the log.
        EXPECT_EQ(lines.front()["target"], "/api/devices/start");
        EXPECT_EQ(lines.front()["status"], 200);
        EXPECT_EQ(readText(running.state() / "state.json").find(token), std::string::npos)
            << "tokens are kept as fingerprints only";
    }
    RunningService again(false, 60, folder.path() / "state");
    EXPECT_EQ(again.client().authorized("GET", "/api/device/preference", token).status, 200u);
    // A service with a folder of its own does not know the token, so the 200 above comes from the
    // kept state.
    RunningService elsewhere;
    EXPECT_EQ(elsewhere.client().authorized("GET", "/api/device/preference", token).status, 401u);
}

}  // namespace
}  // namespace lumeno::testing
