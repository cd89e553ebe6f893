/*
 * Checks that a stored legacy credential is deleted whenever there is one, and turned into a
 * revocation request only if it is usable. The first tests use an in-memory store and a lambda in
 * place of the network. The HTTPS test makes a throwaway certificate, trusts it, starts a local
 * server with it and then sends. Client and server share one thread, so neither makes progress
 * unless an event loop runs.
 */
#include "Desktop/LegacyCommandConnection.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <vector>

#include <QProcess>
#include "TemporaryDirectory.h"

namespace lumeno {
namespace {

// Counts calls as well as holding data, so a test can tell a removal that found nothing from no
// removal at all.
class FakeLegacyStore final : public LegacyCredentialStore {
public:
    std::optional<std::string> read() override {
        ++reads;
        return data;
    }
    void remove() override {
        ++removals;
        data.reset();
    }
    std::optional<std::string> data;
    int reads = 0;
    int removals = 0;
};

// A row with a url expects one request and a deletion; a row with nullptr expects the deletion
// alone. The trailing-slash row shows that joining the paths leaves a single slash: ".../base/"
// becomes ".../base/api/...".
TEST(LegacyCommandConnectionTest, OnlyAUsableCredentialIsRevokedAndEveryOneIsDeleted) {
    const struct {
        const char* name;
        std::optional<std::string> data;
        const char* url;  // nullptr: nothing is sent
    } cases[] = {
        {"valid", R"({"token":"gdk_mac_abc","origin":"https://relay.example"})",
         "https://relay.example/api/companions/device/revoke"},
        {"origin with a path keeps it", R"({"token":"gdk_mac_abc","origin":"https://relay.example/base","x":"y"})",
         "https://relay.example/base/api/companions/device/revoke"},
        {"origin with a trailing slash", R"({"token":"gdk_mac_abc","origin":"https://relay.example:8443/base/"})",
         "https://relay.example:8443/base/api/companions/device/revoke"},
        {"plain http", R"({"token":"gdk_mac_abc","origin":"http://relay.example"})", nullptr},
        {"user in the origin", R"({"token":"gdk_mac_abc","origin":"https://me@relay.example"})", nullptr},
        {"password in the origin", R"({"token":"gdk_mac_abc","origin":"https://me:pw@relay.example"})", nullptr},
        {"non-string value", R"({"token":"gdk_mac_abc","origin":"https://relay.example","n":1})", nullptr},
        {"wrong token prefix", R"({"token":"other_abc","origin":"https://relay.example"})", nullptr},
        {"no token", R"({"origin":"https://relay.example"})", nullptr},
        {"no origin", R"({"token":"gdk_mac_abc"})", nullptr},
        {"origin not a URL", R"({"token":"gdk_mac_abc","origin":"https://"})", nullptr},
        {"not JSON", "gdk_mac_abc", nullptr},
        {"JSON array", R"(["gdk_mac_abc"])", nullptr},
        {"not UTF-8", "{\"token\":\"gdk_mac_\xff\",\"origin\":\"https://relay.example\"}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLegacyStore store;
        store.data = c.data;
        std::vector<LegacyRevocation> sent;
        // The request is copied out of the callback so that it can be checked after the call. The
        // last argument is the prefix a token must have, which is why "other_abc" is not sent.
        retireLegacyCommandConnection(store, [&](const LegacyRevocation& r) { sent.push_back(r); }, "gdk_mac_");
        EXPECT_EQ(store.removals, 1);
        EXPECT_FALSE(store.data);
        if (c.url) {
            // Must be an ASSERT, as the next lines index the first element.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].url.toString().toStdString(), c.url);
            EXPECT_EQ(sent[0].token, "gdk_mac_abc");
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

TEST(LegacyCommandConnectionTest, NoCredentialNothingDeletedNothingSent) {
    FakeLegacyStore store;
    int sent = 0;
    retireLegacyCommandConnection(store, [&](const LegacyRevocation&) { ++sent; }, "gdk_mac_");
    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(store.removals, 0);
    EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace lumeno

namespace lumeno {
namespace {

// A self-signed certificate for 127.0.0.1, made by the openssl tool.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
};

// Runs openssl in the folder and loads the two files it writes; nullopt if the tool cannot run,
// fails or leaves nothing readable. The key has no passphrase, so QSslKey can read it directly.
// The client connects by address, so the IP entry in subjectAltName is what makes the host name
// check pass; CN=localhost would not match 127.0.0.1.
std::optional<TestCertificate> makeCertificate(const std::filesystem::path& folder) {
    const QString cert = QString::fromStdString((folder / "cert.pem").string());
    const QString key = QString::fromStdString((folder / "key.pem").string());
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                   "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) return std::nullopt;
    QFile keyFile(key);
    if (!keyFile.open(QIODevice::ReadOnly)) return std::nullopt;
    const auto certificates = QSslCertificate::fromPath(cert);
    if (certificates.isEmpty()) return std::nullopt;
    // The algorithm given here must match the "-newkey ec" above, or the key loads as null.
    return TestCertificate{certificates.first(), QSslKey(keyFile.readAll(), QSsl::Ec)};
}

// An HTTPS server on 127.0.0.1 that records each request's head and answers 500 or drops the line.
class RevocationServer {
public:
    explicit RevocationServer(const TestCertificate& certificate) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate.certificate);
        tls.setPrivateKey(certificate.key);
        server_.setSslConfiguration(tls);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A head can arrive in several reads, so bytes are gathered until the blank
                    // line that ends it.
                    buffer_ += socket->readAll();
                    if (!buffer_.contains("\r\n\r\n")) return;
                    // The stored head lacks its final line break, so a search for a header may
                    // rely on the "\r\n" before it but not on one after it.
                    requests.push_back(buffer_.left(buffer_.indexOf("\r\n\r\n")).toStdString());
                    buffer_.clear();
                    socket->write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
            }
        });
        // No port is named, so the system picks a free one; port() reports it, or 0 if listening
        // failed.
        server_.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return server_.serverPort(); }
    std::vector<std::string> requests;

private:
    QSslServer server_;
    QByteArray buffer_;
};

// Changes the default for the whole process, and it stays changed after the test. The certificate
// is self-signed, so it serves as its own authority.
void trustOnly(const TestCertificate& certificate) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({certificate.certificate});
    QSslConfiguration::setDefaultConfiguration(config);
}

// Waits on the event loop until `done` is called, at most 15 s.
bool sendAndWait(const LegacyRevocation& revocation) {
    QEventLoop loop;
    // Both the callback and the timer quit the loop; this flag tells which of them did.
    bool finished = false;
    sendLegacyRevocation(revocation, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    // The callback may already have run inside sendLegacyRevocation. A quit before exec is lost,
    // so entering the loop then would wait out the full timeout.
    if (!finished) loop.exec();
    return finished;
}

// A 500 answer still counts as finished, and it must not cause a second request.
TEST(LegacyRevocationHttpsTest, OnePostWithTheTokenHeaderAndNoBodyEvenWhenTheAnswerIsAFailure) {
    testing::TemporaryDirectory folder;
    auto certificate = makeCertificate(folder.path());
    ASSERT_TRUE(certificate);
    trustOnly(*certificate);
    RevocationServer server(*certificate);
    ASSERT_NE(server.port(), 0);

    const std::string origin = "https://127.0.0.1:" + std::to_string(server.port()) + "/base";
    const auto revocation =
        legacyRevocation(R"({"token":"gdk_mac_secret","origin":")" + origin + "\"}", "gdk_mac_");
    ASSERT_TRUE(revocation);
    ASSERT_TRUE(sendAndWait(*revocation));

    ASSERT_EQ(server.requests.size(), 1u);
    const std::string& head = server.requests[0];
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check.
    EXPECT_EQ(head.rfind("POST /base/api/companions/device/revoke HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nX-Glimmerdeck-Agent-Token: gdk_mac_secret"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 0"), std::string::npos) << head;
    EXPECT_EQ(head.find("Cookie"), std::string::npos);
}

TEST(LegacyRevocationHttpsTest, UnreachableOriginEndsQuietly) {
    // Listening and closing again yields a port that was free a moment ago, so a connection to it
    // is refused. The callback must still come.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    const auto revocation = legacyRevocation(
        R"({"token":"gdk_mac_x","origin":"https://127.0.0.1:)" + std::to_string(port) + "\"}", "gdk_mac_");
    ASSERT_TRUE(revocation);
    EXPECT_TRUE(sendAndWait(*revocation));
}

}  // namespace
}  // namespace lumeno
