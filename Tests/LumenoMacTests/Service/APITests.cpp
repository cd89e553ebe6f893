/*
 * Pins down how API builds its requests and turns answers into JSON or errors. The rules for
 * answers are checked directly through interpret(), while the other tests send requests through a
 * scripted client that keeps them and answers when told to. That puts the order of answers and
 * cancels in the test's hands. Completions gather in a list, which shows both what arrived and
 * that it arrived only once.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Service/API.h"
#include "Service/NetworkError.h"
#include "Service/ScriptedHttpClient.h"

namespace lumeno {
namespace {

using testing::ScriptedHttpClient;

// Compares names exactly, case included. A nullopt tells a missing header from one with an empty
// value.
std::optional<std::string> header(const HttpClient::Request& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// The client has to be declared before api, because members are initialised in that order and api
// is built from it.
struct Fixture {
    std::shared_ptr<ScriptedHttpClient> client = std::make_shared<ScriptedHttpClient>();
    API api{client, "https://service.example:8443"};
    std::vector<Result<nlohmann::json>> results;

    // The completion writes into this fixture, so the fixture has to outlive the last respond() or
    // cancel() of its test.
    API::Completion collect() {
        return [this](Result<nlohmann::json> result) { results.push_back(std::move(result)); };
    }
};

// Whether object holds a value decides which half of a row is checked; on success the last two
// fields are not looked at.
struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    // Success: the expected object; failure: the expected description and "lumenoCode".
    std::optional<nlohmann::json> object;
    std::string description;
    std::string lumenoCode;
};

TEST(API, AnswerRules) {
    // The status decides between success and failure: 200, 204 and 299 pass, 199 and 300 do not,
    // whatever the body says. A successful body that is not a JSON object becomes an empty object,
    // so callers can look up keys without checking the type first. In a failure, "error" and
    // "code" count only as strings, so {"error":5,"code":7} gives "HTTP 400" and an empty code.
    const std::vector<AnswerCase> cases = {
        {"204 without body", 204, "", nlohmann::json::object(), "", ""},
        {"200 array", 200, "[]", nlohmann::json::object(), "", ""},
        {"200 null", 200, "null", nlohmann::json::object(), "", ""},
        {"200 not JSON", 200, "<html>", nlohmann::json::object(), "", ""},
        {"200 string", 200, "\"ok\"", nlohmann::json::object(), "", ""},
        {"200 object", 200, R"({"a":1,"b":[true]})", nlohmann::json{{"a", 1}, {"b", {true}}}, "", ""},
        {"299 is success", 299, "{}", nlohmann::json::object(), "", ""},
        {"404 with error and code", 404, R"({"error":"No such device","code":"not_found"})", std::nullopt,
         "No such device", "not_found"},
        {"500 without body", 500, "", std::nullopt, "HTTP 500", ""},
        {"400 with a numeric error", 400, R"({"error":5,"code":7})", std::nullopt, "HTTP 400", ""},
        {"409 feed disabled", 409, R"({"error":"Feed is off","code":"feed_disabled"})", std::nullopt, "Feed is off",
         "feed_disabled"},
        {"199 is failure", 199, "{}", std::nullopt, "HTTP 199", ""},
        {"300 is failure", 300, R"({"x":1})", std::nullopt, "HTTP 300", ""},
        {"not HTTP", 0, "", std::nullopt, "HTTP 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = API::interpret(HttpClient::Response{c.status, {}, c.body});
        if (c.object) {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.value(), *c.object);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().domain(), "Lumeno");
            EXPECT_EQ(result.error().code(), c.status);
            EXPECT_EQ(result.error().localizedDescription(), c.description);
            // The key is present even when the answer carried no code, and then holds an empty
            // string. The assertion stops the test before a null pointer is followed.
            ASSERT_NE(result.error().string(Error::lumenoCodeKey), nullptr);
            EXPECT_EQ(*result.error().string(Error::lumenoCodeKey), c.lumenoCode);
        }
    }
}

TEST(API, TransportErrorsPassUnchanged) {
    // An error in place of a response skips the status rules and is compared as a whole, so it
    // must not be wrapped in the "Lumeno" domain.
    auto error = NetworkError::url(URLError::timedOut, "detail");
    auto result = API::interpret(error);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
}

TEST(API, BuildsTheRequest) {
    Fixture f;
    f.api.setToken("tok-123");
    (void)f.api.request("/api/device/lease", "POST", nlohmann::json{{"connection_id", "abc"}, {"n", 1}}, 15, f.collect());
    ASSERT_EQ(f.client->count(), 1u);
    const auto& request = f.client->request(0);
    EXPECT_EQ(request.url, "https://service.example:8443/api/device/lease");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
    EXPECT_EQ(header(request, "Authorization"), "Bearer tok-123");
    // The JSON library keeps object keys sorted, so the body can be compared as text.
    EXPECT_EQ(request.body, R"({"connection_id":"abc","n":1})");
    // The number given to request() is the idle limit; the total limit comes from the API's own
    // constant.
    EXPECT_EQ(request.idleTimeout, 15);
    EXPECT_EQ(request.totalTimeout, API::resourceTimeout);
}

TEST(API, WithoutTokenOrBody) {
    Fixture f;
    (void)f.api.request("/api/device/preference?wait_enabled_ms=25000", "GET", std::nullopt, 35, f.collect());
    // The query string has to reach the URL unchanged. Content-Type is sent even without a body,
    // and the body is absent rather than empty.
    const auto& request = f.client->request(0);
    EXPECT_EQ(request.url, "https://service.example:8443/api/device/preference?wait_enabled_ms=25000");
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
    EXPECT_FALSE(header(request, "Authorization"));
    EXPECT_FALSE(request.body);
    EXPECT_EQ(request.idleTimeout, 35);

    // A token cleared after rejection is no longer sent.
    f.api.setToken("t");
    f.api.setToken(std::nullopt);
    (void)f.api.request("/api/device/lease/ABC", "DELETE", std::nullopt, 15, f.collect());
    EXPECT_FALSE(header(f.client->request(1), "Authorization"));
}

TEST(API, CompletesOnceWithTheInterpretedAnswer) {
    Fixture f;
    (void)f.api.request("/api/devices/start", "POST", nlohmann::json{{"device_name", "x"}}, 15, f.collect());
    // The second answer would be a success, so a replaced or repeated completion would show in the
    // results.
    f.client->respond(0, 409, R"({"error":"Busy","code":"stream_busy"})");
    f.client->respond(0, 200, "{}");
    ASSERT_EQ(f.results.size(), 1u);
    ASSERT_FALSE(f.results[0].ok());
    EXPECT_EQ(f.results[0].error().code(), 409);
    EXPECT_EQ(f.results[0].error().localizedDescription(), "Busy");
}

TEST(API, CancelCompletesWithCancellationOnce) {
    Fixture f;
    auto task = f.api.request("/api/device/lease", "POST", nlohmann::json::object(), 15, f.collect());
    // Neither the late 200 nor the second cancel may add a result, and the one that is kept is the
    // cancellation.
    task->cancel();
    f.client->respond(0, 200, "{}");  // a late answer after the cancel
    task->cancel();
    ASSERT_EQ(f.results.size(), 1u);
    ASSERT_FALSE(f.results[0].ok());
    EXPECT_EQ(f.results[0].error().domain(), Error::urlDomain);
    EXPECT_EQ(f.results[0].error().code(), URLError::cancelled);
}

TEST(API, UnusablePathCompletesWithAnError) {
    Fixture f;
    // The space makes the URL unusable. The failure is still reported through the completion,
    // nothing reaches the client, and the returned task can be cancelled without a second result.
    auto task = f.api.request("/api/device lease", "GET", std::nullopt, 15, f.collect());
    task->cancel();
    EXPECT_EQ(f.client->count(), 0u);
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0].error().code(), URLError::badURL);
}

}  // namespace
}  // namespace lumeno
