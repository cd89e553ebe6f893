// The HTTP adapter and the API client over real TLS: against the local service, and against a small
// recording peer where the service does not show what arrived.
#include <gtest/gtest.h>

#include <QTcpServer>

#include <fstream>
#include <thread>

#include "Service/NetworkError.h"
#include "TemporaryDirectory.h"

#include "Platform/AsioHttpClient.h"
#include "Platform/Outcomes.h"
#include "Platform/TestPeers.h"
#include "Service/API.h"
#include "Support/LocalServiceProcess.h"
#include "ThreadQueue.h"

namespace lumeno {
namespace {

using testing::Outcomes;

// The service, its CA file and its control channel come from LocalServiceTest. Both queues belong
// to the fixture, so they outlive any client a test creates and can still deliver an outcome after
// that client is gone.
class HttpClientTest : public testing::LocalServiceTest {
protected:
    // Passing nullopt leaves the client without the service's CA, which is how the certificate
    // test gets its refusal.
    std::shared_ptr<AsioHttpClient> client(std::optional<std::string> caFile) {
        return std::make_shared<AsioHttpClient>(loop_, queue_, AsioHttpClient::Configuration{std::move(caFile)});
    }
    // Builds a new HTTP client each time, so a token or kept connection of one API object never
    // reaches another.
    std::unique_ptr<API> api(std::optional<std::string> caFile) {
        return std::make_unique<API>(client(std::move(caFile)), service_->origin());
    }
    std::unique_ptr<API> api() { return api(service_->caFile()); }

    // Tells the service how to answer a path, and has to run before the request is sent. ASSERT_EQ
    // leaves only this helper: the test is marked as failed but carries on.
    void script(nlohmann::json body) {
        auto answer = service_->control("script", body);
        ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    }

    std::shared_ptr<ThreadQueue> loop_ = ThreadQueue::create("test.http-loop");
    SerialQueueRef queue_ = ThreadQueue::create("test.http-callbacks");
};


// Any 2xx is a success, and its value is the body if that is a JSON object, otherwise an empty
// object. Any other status in the table becomes an error in the "Lumeno" domain with the status as
// its code.
TEST_F(HttpClientTest, AnswerRulesOverTheWire) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool success;
        std::string description;
        std::string lumenoCode;
    };
    // 299 and 300 mark the upper edge of success. In the 300 case `error` is a number, not text,
    // so the description falls back to "HTTP 300" just as it does for the empty 500.
    const std::vector<Case> cases = {
        {"204 without body", 204, "", true, "", ""},
        {"200 array", 200, "[]", true, "", ""},
        {"200 null", 200, "null", true, "", ""},
        {"200 not JSON", 200, "<html>hello</html>", true, "", ""},
        {"299", 299, "{\"a\":1}", true, "", ""},
        {"404 with error and code", 404, R"({"error":"No such thing","code":"nope"})", false, "No such thing", "nope"},
        {"500 without body", 500, "", false, "HTTP 500", ""},
        {"300", 300, R"({"error":5})", false, "HTTP 300", ""},
    };
    auto client = api();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({{"path", "/rule"}, {"status", c.status}, {"body", c.body}});
        Outcomes<Result<nlohmann::json>> done;
        (void)client->request("/rule", "GET", std::nullopt, 15, done.callback());
        // The argument is how many outcomes to wait for, not a time.
        ASSERT_TRUE(done.waitFor(1));
        auto result = done.at(0);
        if (c.success) {
            // gtest evaluates the streamed part only when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(result.ok()) << result.error().localizedDescription();
            // Only the 299 case has an object as its body; `[]`, `null`, HTML and no body at all
            // are each expected as `{}`.
            const nlohmann::json expected = c.status == 299 ? nlohmann::json{{"a", 1}} : nlohmann::json::object();
            EXPECT_EQ(result.value(), expected);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().domain(), "Lumeno");
            EXPECT_EQ(result.error().code(), c.status);
            EXPECT_EQ(result.error().localizedDescription(), c.description);
            // The code entry is expected on every failed answer, as empty text where the body gave
            // none, which is why it is dereferenced without a check.
            EXPECT_EQ(*result.error().string(Error::lumenoCodeKey), c.lumenoCode);
        }
    }
}

TEST_F(HttpClientTest, A199AnswerIsAFailure) {
    script({{"path", "/informational"}, {"status", 199}, {"body", ""}});
    Outcomes<Result<nlohmann::json>> done;
    auto client = api();
    (void)client->request("/informational", "GET", std::nullopt, 2, done.callback());
    ASSERT_TRUE(done.waitFor(1));
    // Only the failure is pinned here, not its domain or code.
    EXPECT_FALSE(done.at(0).ok());
}

// The same request is sent twice through one client, and only the token changes between them. The
// 401 carries the service's own code, so the refusal came from the service and not from the
// transport.
TEST_F(HttpClientTest, TheTokenDecidesAuthorization) {
    auto client = api();
    const nlohmann::json enable = {{"enabled", true}};
    Outcomes<Result<nlohmann::json>> anonymous;
    (void)client->request("/api/device/preference", "PUT", enable, 15, anonymous.callback());
    ASSERT_TRUE(anonymous.waitFor(1));
    ASSERT_FALSE(anonymous.at(0).ok());
    EXPECT_EQ(anonymous.at(0).error().code(), 401);
    EXPECT_EQ(*anonymous.at(0).error().string(Error::lumenoCodeKey), "unauthorized");

    // The new token applies to requests made from here on; the client does not have to be rebuilt.
    client->setToken(service_->connectDevice());
    Outcomes<Result<nlohmann::json>> authorized;
    (void)client->request("/api/device/preference", "PUT", enable, 15, authorized.callback());
    ASSERT_TRUE(authorized.waitFor(1));
    ASSERT_TRUE(authorized.at(0).ok()) << authorized.at(0).error().localizedDescription();
    EXPECT_EQ(authorized.at(0).value().value("enabled", false), true);
}

TEST_F(HttpClientTest, CancelCompletesOnceWithCancellation) {
    script({{"path", "/slow"}, {"status", 200}, {"body", "{}"}, {"delay_ms", 300}});
    script({{"path", "/slower"}, {"status", 200}, {"body", "{}"}, {"delay_ms", 600}});
    auto client = api();
    Outcomes<Result<nlohmann::json>> cancelled;
    // The task is kept here because the test cancels through it; elsewhere it is discarded and the
    // request still completes.
    auto task = client->request("/slow", "GET", std::nullopt, 15, cancelled.callback());
    task->cancel();
    // A second cancel must neither fail nor complete the request again.
    task->cancel();
    ASSERT_TRUE(cancelled.waitFor(1));
    // Once the later, slower request is back, the first one's answer would have arrived too.
    Outcomes<Result<nlohmann::json>> later;
    (void)client->request("/slower", "GET", std::nullopt, 15, later.callback());
    ASSERT_TRUE(later.waitFor(1));
    EXPECT_TRUE(later.at(0).ok());
    // Counting makes sense only now: the first answer was due after 300 ms and the later one after
    // 600 ms, so a stray second completion would already be in the count.
    ASSERT_EQ(cancelled.count(), 1u);
    EXPECT_EQ(cancelled.at(0).error().domain(), Error::urlDomain);
    EXPECT_EQ(cancelled.at(0).error().code(), URLError::cancelled);
}

// The service stays silent for 5 s while the request allows 0.3 s, so the limit ends the request
// long before an answer could.
TEST_F(HttpClientTest, IdleTimeOut) {
    script({{"path", "/stalled"}, {"status", 200}, {"body", "{}"}, {"delay_ms", 5000}});
    Outcomes<Result<nlohmann::json>> done;
    auto client = api();
    (void)client->request("/stalled", "GET", std::nullopt, 0.3, done.callback());
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_FALSE(done.at(0).ok());
    EXPECT_EQ(done.at(0).error().domain(), Error::urlDomain);
    EXPECT_EQ(done.at(0).error().code(), URLError::timedOut);
}

// Goes to the HTTP client directly, since the request carries two separate limits.
TEST_F(HttpClientTest, TotalTimeOutBoundsABusyExchange) {
    script({{"path", "/long-poll"}, {"status", 200}, {"body", "{}"}, {"delay_ms", 5000}});
    auto http = client(service_->caFile());
    Outcomes<Result<HttpClient::Response>> done;
    HttpClient::Request request;
    request.url = service_->origin() + "/long-poll";
    // Longer than the service's 5 s delay, so the idle limit cannot be what ends this request;
    // only the total of 0.3 s can.
    request.idleTimeout = 30;
    request.totalTimeout = 0.3;
    (void)http->send(request, done.callback());
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_FALSE(done.at(0).ok());
    EXPECT_EQ(done.at(0).error().code(), URLError::timedOut);
}

TEST_F(HttpClientTest, AServerThatIsNotListeningGivesARetryableError) {
    QTcpServer probe;
    // Port 0 lets the system pick a free port. Closing the probe then leaves a port number with no
    // listener behind it, so the connection is refused.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const int port = probe.serverPort();
    probe.close();
    // `this->` is needed because the local variable `client` already hides the member function
    // inside its own initializer.
    API client(this->client(service_->caFile()), "https://127.0.0.1:" + std::to_string(port));
    Outcomes<Result<nlohmann::json>> done;
    (void)client.request("/api/device/lease", "POST", nlohmann::json::object(), 15, done.callback());
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_FALSE(done.at(0).ok());
    EXPECT_EQ(done.at(0).error().domain(), Error::urlDomain);
    EXPECT_EQ(done.at(0).error().code(), URLError::cannotConnectToHost);
}

// The service is running and reachable, but the client was not given the CA that vouches for its
// certificate. The error has its own code, distinct from a host that cannot be reached.
TEST_F(HttpClientTest, AnUntrustedCertificateIsRefused) {
    Outcomes<Result<nlohmann::json>> done;
    auto client = api(std::nullopt);
    (void)client->request("/client-version.json", "GET", std::nullopt, 15, done.callback());
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_FALSE(done.at(0).ok());
    EXPECT_EQ(done.at(0).error().domain(), Error::urlDomain);
    EXPECT_EQ(done.at(0).error().code(), URLError::serverCertificateUntrusted);
}

TEST_F(HttpClientTest, DestroyingTheClientCancelsWhatIsRunning) {
    script({{"path", "/slow"}, {"status", 200}, {"body", "{}"}, {"delay_ms", 2000}});
    Outcomes<Result<HttpClient::Response>> done;
    {
        // The request is still waiting for its answer, due after 2 s, when the block ends and lets
        // go of the client. The completion must arrive all the same, as a cancellation; a caller
        // is never left without an outcome.
        auto http = client(service_->caFile());
        HttpClient::Request request;
        request.url = service_->origin() + "/slow";
        (void)http->send(request, done.callback());
    }
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).error().code(), URLError::cancelled);
}

// The local service does not report the headers it received; a recording peer does.
TEST(HttpClientHeaders, ContentTypeAlwaysAndTheBearerTokenWhenSet) {
    auto certificate = testing::TestCertificate::make();
    ASSERT_TRUE(certificate);
    // Answers with 204 and no body, which the API counts as a success, and keeps the request text
    // for inspection.
    testing::RecordingHttpsPeer peer(*certificate, 204, "");
    auto http = std::make_shared<AsioHttpClient>(ThreadQueue::create("test.http-loop"),
                                                 ThreadQueue::create("test.http-callbacks"),
                                                 AsioHttpClient::Configuration{certificate->certificateFile()});
    API api(http, peer.origin());
    // Collects the outcomes of both requests, so the test waits for two.
    Outcomes<Result<nlohmann::json>> done;
    (void)api.request("/api/device/preference?wait_enabled_ms=25000", "GET", std::nullopt, 15, done.callback());
    // Set while the first request may still be under way. That one must go out without the token,
    // so the headers are settled when a request is made and not when it is sent.
    api.setToken("secret-token");
    (void)api.request("/api/device/lease", "POST", nlohmann::json{{"connection_id", "AB12"}}, 15, done.callback());
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_TRUE(done.at(0).ok());
    EXPECT_TRUE(done.at(1).ok());

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Header names are case-insensitive in HTTP, so they are compared in lower case. The cast to
    // unsigned char is required, as std::tolower is undefined for negative values.
    auto lower = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // The two requests may be recorded in either order, so they are told apart by method.
    const auto& get = requests[0].find("GET ") == 0 ? requests[0] : requests[1];
    const auto& post = requests[0].find("GET ") == 0 ? requests[1] : requests[0];
    EXPECT_EQ(get.find("GET /api/device/preference?wait_enabled_ms=25000 HTTP/1.1\r\n"), 0u) << get;
    EXPECT_NE(lower(get).find("\r\ncontent-type: application/json\r\n"), std::string::npos) << get;
    EXPECT_EQ(lower(get).find("authorization:"), std::string::npos) << get;
    EXPECT_EQ(post.find("POST /api/device/lease HTTP/1.1\r\n"), 0u) << post;
    EXPECT_NE(lower(post).find("\r\ncontent-type: application/json\r\n"), std::string::npos) << post;
    // Searched in the original text, because the token's case matters.
    EXPECT_NE(post.find("\r\nAuthorization: Bearer secret-token\r\n"), std::string::npos) << post;
    // The body starts after the blank line; 4 is the length of `\r\n\r\n`.
    EXPECT_EQ(post.substr(post.find("\r\n\r\n") + 4), R"({"connection_id":"AB12"})");
}

// Peers that answer with raw bytes, and the real client talking to them.
struct RawPeers {
    std::unique_ptr<testing::TestCertificate> certificate = testing::TestCertificate::make();
    std::shared_ptr<ThreadQueue> loop = ThreadQueue::create("test.http-loop");

    std::shared_ptr<AsioHttpClient> client() {
        return std::make_shared<AsioHttpClient>(loop, ThreadQueue::create("test.http-callbacks"),
                                                AsioHttpClient::Configuration{certificate->certificateFile()});
    }
};

// A redirect is never followed to another origin, so the bearer token stays with the service; for the
// API a 3xx is the answer and a failure.
TEST(HttpClientRedirects, TheTokenNeverFollowsARedirectToAnotherOrigin) {
    RawPeers peers;
    ASSERT_TRUE(peers.certificate);
    // Uses the same certificate as the service, so the client would accept this peer. An empty
    // record below therefore means that no request was sent, not that TLS turned it away. It has
    // to exist before the service, whose redirect contains its origin.
    testing::RecordingHttpsPeer elsewhere(*peers.certificate, 200, R"({"stolen":true})");
    testing::RecordingHttpsPeer service(*peers.certificate, "HTTP/1.1 302 Found\r\nLocation: " + elsewhere.origin() +
                                                                "/collect\r\nContent-Length: 0\r\n"
                                                                "Connection: close\r\n\r\n");
    auto http = peers.client();
    API api(http, service.origin());
    api.setToken("secret-token");
    Outcomes<Result<nlohmann::json>> answered;
    (void)api.request("/api/device/lease/AB12", "PUT", std::nullopt, 15, answered.callback());
    ASSERT_TRUE(answered.waitFor(1));
    ASSERT_FALSE(answered.at(0).ok());
    // The "Lumeno" domain marks an answer from the service; a transport problem would carry the
    // URL domain.
    EXPECT_EQ(answered.at(0).error().domain(), "Lumeno");
    EXPECT_EQ(answered.at(0).error().code(), 302);

    // Where a redirect may be followed, it still stays within the origin.
    HttpClient::Request request;
    request.url = service.origin() + "/client-version.json";
    request.followSameOriginRedirects = true;
    request.headers.emplace_back("Authorization", "Bearer secret-token");
    Outcomes<Result<HttpClient::Response>> fetched;
    (void)http->send(request, fetched.callback());
    ASSERT_TRUE(fetched.waitFor(1));
    // Both an error and the bare 3xx response are acceptable here. What must not come back is the
    // other origin's 200.
    EXPECT_FALSE(fetched.at(0).ok() && fetched.at(0)->status == 200);

    // One request from the API and one sent directly; neither was repeated.
    EXPECT_EQ(service.requests().size(), 2u);
    // front() is evaluated only if the assertion fails, and then the list is not empty.
    EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front();
}

// Where redirects may be followed, one within the origin is, with the same headers; the answer at the
// end of it is the request's.
TEST(HttpClientRedirects, FollowedWithinTheOrigin) {
    RawPeers peers;
    ASSERT_TRUE(peers.certificate);
    // The answers are given in order: the redirect to the first request, the archive to the
    // second. The final `true` lets a connection serve more than one request.
    testing::RecordingHttpsPeer service(
        *peers.certificate,
        {"HTTP/1.1 302 Found\r\nLocation: /updates/Lumeno-1.7.zip\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narchive"},
        true);
    auto http = peers.client();
    HttpClient::Request request;
    request.url = service.origin() + "/updates/latest.zip";
    request.followSameOriginRedirects = true;
    request.headers.emplace_back("Authorization", "Bearer secret-token");
    Outcomes<Result<HttpClient::Response>> fetched;
    (void)http->send(request, fetched.callback());
    ASSERT_TRUE(fetched.waitFor(1));
    ASSERT_TRUE(fetched.at(0).ok()) << fetched.at(0).error().localizedDescription();
    EXPECT_EQ(fetched.at(0)->status, 200);
    EXPECT_EQ(fetched.at(0)->body, "archive");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The Location has no host, so it is resolved against the origin of the first request.
    EXPECT_EQ(requests[1].find("GET /updates/Lumeno-1.7.zip HTTP/1.1\r\n"), 0u) << requests[1];
    EXPECT_NE(requests[1].find("\r\nAuthorization: Bearer secret-token\r\n"), std::string::npos) << requests[1];
}

// One request to `service`'s lease path: its status and body, or what went wrong.
std::string fetchLease(AsioHttpClient& http, const testing::RecordingHttpsPeer& service, const std::string& method) {
    HttpClient::Request request;
    request.method = method;
    request.url = service.origin() + "/api/device/lease";
    // Only POST carries a body; GET and PUT go out without one.
    if (method == "POST") request.body = R"({"connection_id":"AB12"})";
    Outcomes<Result<HttpClient::Response>> done;
    (void)http.send(request, done.callback());
    if (!done.waitFor(1)) return "no answer";
    if (!done.at(0).ok()) return done.at(0).error().localizedDescription();
    return std::to_string(done.at(0)->status) + " " + done.at(0)->body;
}

// Requests to one origin go over one kept connection; a kept connection the peer has let go is
// replaced, and never the request's failure.
TEST(HttpClientConnections, KeptBetweenRequestsAndReplacedWhenThePeerLetsGo) {
    RawPeers peers;
    ASSERT_TRUE(peers.certificate);
    testing::RecordingHttpsPeer service(*peers.certificate, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
                                        true);
    auto http = peers.client();
    auto fetch = [&](const std::string& method) { return fetchLease(*http, service, method); };
    // Three different methods reuse the same connection, which leaves it at 1 connection and 3
    // requests.
    EXPECT_EQ(fetch("POST"), "200 {}");
    EXPECT_EQ(fetch("GET"), "200 {}");
    EXPECT_EQ(fetch("PUT"), "200 {}");
    EXPECT_EQ(service.connections(), 1);
    EXPECT_EQ(service.requests().size(), 3u);

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Drops the connection kept from the previous fetch. Whether the client has noticed by the
        // time it sends is a matter of timing, and the POST has to succeed either way.
        service.dropConnections();
        EXPECT_EQ(fetch("POST"), "200 {}");
    }
    // 1 connection from the start plus a new one for each of the 5 rounds.
    EXPECT_EQ(service.connections(), 6);
    // 3 + 5 requests. A POST that reached the peer twice while its connection was being replaced
    // would make this higher.
    EXPECT_EQ(service.requests().size(), 8u);
}

// A connection idle for its whole keep is closed by the client, instead of being held (with its TLS
// state) until the peer gives up on it; the next request opens a new one.
TEST(HttpClientConnections, AnIdleConnectionIsClosedWhenItsKeepIsOver) {
    RawPeers peers;
    ASSERT_TRUE(peers.certificate);
    testing::RecordingHttpsPeer service(*peers.certificate, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
                                        true);
    // Built by hand because RawPeers::client() leaves the keep at its default; here it is 100 ms.
    AsioHttpClient http(peers.loop, ThreadQueue::create("test.http-callbacks"),
                        AsioHttpClient::Configuration{peers.certificate->certificateFile(), std::chrono::milliseconds(100)});
    EXPECT_EQ(fetchLease(http, service, "POST"), "200 {}");
    // Waits for the number of open connections to fall to 0. The peer was told to keep its side
    // open, so the close has to come from the client.
    EXPECT_TRUE(service.waitUntilOpen(0, 10)) << "the idle connection is still open";
    EXPECT_EQ(fetchLease(http, service, "GET"), "200 {}");
    // The second fetch could not reuse the closed connection, so it opened another.
    EXPECT_EQ(service.connections(), 2);
    EXPECT_EQ(service.requests().size(), 2u);
}

// A success whose body is cut off is the transport's failure, not an empty success.
TEST(HttpClientTruncation, ABodyCutOffIsTheTransportError) {
    RawPeers peers;
    ASSERT_TRUE(peers.certificate);
    // Announces 400 bytes, sends 17 and closes. Since a 200 that is not JSON counts as an empty
    // success, the API could not tell this from the body alone; the missing bytes have to be
    // reported by the transport.
    testing::RecordingHttpsPeer service(*peers.certificate, "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n"
                                                           "Connection: close\r\n\r\n{\"lease\": {\"id\": ");
    API api(peers.client(), service.origin());
    Outcomes<Result<nlohmann::json>> answered;
    (void)api.request("/api/device/lease", "POST", nlohmann::json{{"connection_id", "AB12"}}, 15, answered.callback());
    ASSERT_TRUE(answered.waitFor(1));
    ASSERT_FALSE(answered.at(0).ok()) << answered.at(0).value().dump();
    // The URL domain shows that the 200 status was not taken as the service's answer.
    EXPECT_EQ(answered.at(0).error().domain(), Error::urlDomain);
    EXPECT_EQ(answered.at(0).error().code(), URLError::networkConnectionLost);
}

// A body kept in a file never grows past its limit, whether or not its length was announced.
TEST(HttpClientBodyFile, StreamsIntoTheFileWithinItsLimit) {
    RawPeers peers;
    ASSERT_TRUE(peers.certificate);
    const std::string body(5000, 'z');
    struct Case {
        const char* name;
        std::string answer;
        // The largest body allowed, inclusive: 5000 bytes fit a limit of 5000 and are one too many
        // for 4999.
        std::uint64_t limit;
        bool fits;
    };
    const std::string announced = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + body;
    // Without a Content-Length the body ends when the connection closes. Its size is unknown in
    // advance, so the limit can only be applied while bytes arrive.
    const std::string unannounced = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    const std::vector<Case> cases = {
        {"announced, fits", announced, 5000, true},
        {"announced, too long", announced, 4999, false},
        {"unannounced, fits", unannounced, 5000, true},
        {"unannounced, too long", unannounced, 1000, false},
    };
    testing::TemporaryDirectory folder;
    auto http = peers.client();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingHttpsPeer service(*peers.certificate, c.answer);
        // A new name for each case, so the check for a removed file cannot be confused by an
        // earlier download.
        const auto file = folder.path() / ("download-" + std::to_string(index++));
        HttpClient::Request request;
        request.url = service.origin() + "/updates/Lumeno.zip";
        request.bodyFile = file;
        request.maximumBodySize = c.limit;
        Outcomes<Result<HttpClient::Response>> done;
        (void)http->send(request, done.callback());
        ASSERT_TRUE(done.waitFor(1));
        const auto result = done.at(0);
        if (c.fits) {
            ASSERT_TRUE(result.ok()) << result.error().localizedDescription();
            EXPECT_EQ(result->status, 200);
            // The bytes went to the file, and the response does not hold a second copy.
            EXPECT_TRUE(result->body.empty());
            std::ifstream in(file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code(), URLError::dataLengthExceedsMaximum);
            // Removed on the loop, right after the failure.
            for (int i = 0; i < 500 && std::filesystem::exists(file); ++i) {
                // At most 500 waits of 10 ms, about 5 s; the loop ends as soon as the file is
                // gone.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // A refused download leaves no partial file behind for a caller to mistake for a
            // complete one.
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }
}

}  // namespace
}  // namespace lumeno
