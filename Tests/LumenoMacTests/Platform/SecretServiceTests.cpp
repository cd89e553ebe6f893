// Run through with-secret-service.sh (see CMakeLists.txt); skipped anywhere else, so that a test never
// touches the keyring of the user running it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>

#include "Credentials/FileCredentialStore.h"
#include "Credentials/Keychain.h"
#include "Platform/SecretServiceStore.h"
#include "TemporaryDirectory.h"

namespace lumeno {
namespace {

constexpr const char* service = "app.lumeno.SecretServiceTest";

// An unset variable gives null and counts as no match, so the tests skip by default.
bool environmentIs(const char* value) {
    const char* mode = std::getenv("LUMENO_TEST_SECRET_SERVICE");
    return mode && std::string(mode) == value;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on. The value must be a string literal, as it is
// pasted into the message.
#define REQUIRE_ENVIRONMENT(value)                                                              \
    if (!environmentIs(value)) GTEST_SKIP() << "needs with-secret-service.sh (" value ")"

// Every item of every collection, through the Secret Service's own interface.
int itemCount() {
    // Qt can marshal this map type as a D-Bus argument only once it is registered.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QDBusInterface secrets("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service");
    // An empty attribute map restricts nothing, so every item matches.
    QDBusMessage reply = secrets.call("SearchItems", QVariant::fromValue(QMap<QString, QString>()));
    // The reply holds two lists, unlocked and locked items, which are added up below. A failed
    // call gives -1, so it cannot pass for an empty keyring where a test expects 0.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return -1;
    int count = 0;
    for (const QVariant& argument : reply.arguments()) {
        count += static_cast<int>(qdbus_cast<QList<QDBusObjectPath>>(argument.value<QDBusArgument>()).size());
    }
    return count;
}

// The callback keeps a pointer to this object, so it must outlive the Keychain that logs through
// it; the tests declare it first.
struct Logged {
    std::vector<std::string> lines;
    Keychain::Log log() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

TEST(SecretService, StoresOneItemPerService) {
    REQUIRE_ENVIRONMENT("keyring");
    SecretServiceStore store(10);
    // An absent item is a successful read holding nullopt, unlike a service that cannot be
    // reached, where the read itself fails.
    EXPECT_EQ(store.read(service).value(), std::nullopt);
    ASSERT_TRUE(store.write(service, "first").ok());
    // Replaces the first value instead of adding an item, hence the count of 1 below. The
    // non-ASCII ending checks that UTF-8 bytes come back unchanged.
    ASSERT_TRUE(store.write(service, "second \xe2\x80\xa6").ok());
    EXPECT_EQ(store.read(service).value(), "second \xe2\x80\xa6");
    EXPECT_EQ(itemCount(), 1);
    ASSERT_TRUE(store.remove(service).ok());
    EXPECT_EQ(store.read(service).value(), std::nullopt);
    EXPECT_EQ(itemCount(), 0);
}

// The older companion keeps its credential under an account; that item is apart from the one without.
TEST(SecretService, AnAccountNamesItsOwnItem) {
    REQUIRE_ENVIRONMENT("keyring");
    SecretServiceStore plain(10);
    SecretServiceStore withAccount(10, "connection");
    ASSERT_TRUE(withAccount.write(service, "legacy").ok());
    // The item exists under the same service name, but a store without an account must not pick it
    // up.
    EXPECT_EQ(plain.read(service).value(), std::nullopt);
    EXPECT_EQ(withAccount.read(service).value(), "legacy");
    ASSERT_TRUE(withAccount.remove(service).ok());
    EXPECT_EQ(withAccount.read(service).value(), std::nullopt);
    EXPECT_EQ(itemCount(), 0);
}

TEST(SecretService, KeychainUsesTheSecretService) {
    REQUIRE_ENVIRONMENT("keyring");
    testing::TemporaryDirectory dir;
    Logged logged;
    auto file = std::make_shared<FileCredentialStore>(dir.path() / "credentials");
    {
        // The scope ends this Keychain before the next one starts, so the token has to come from
        // the store and not from its memory.
        Keychain keychain(service, std::make_shared<SecretServiceStore>(10), file, logged.log());
        EXPECT_FALSE(keychain.load());
        keychain.save("token-1");
        keychain.save("token-2");
        EXPECT_EQ(keychain.load(), "token-2");
    }
    Keychain nextRun(service, std::make_shared<SecretServiceStore>(10), file, logged.log());
    EXPECT_EQ(nextRun.load(), "token-2");
    EXPECT_EQ(itemCount(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "credentials" / service));
    // One line for each of the two Keychain objects, however many loads and saves it makes: the
    // first makes four calls and logs once.
    EXPECT_EQ(logged.lines, std::vector<std::string>(2, "Device token store: Secret Service"));
}

// A real keyring that does not answer at launch (stopped here, as one waiting for its password does
// not answer): the token saved meanwhile is the one the next run finds, and it ends up in the keyring.
TEST(SecretService, AnOldItemNeverHidesATokenSavedWhileTheKeyringWasSilent) {
    REQUIRE_ENVIRONMENT("keyring");
    // A name of its own, since the preceding keyring test ends with its token still stored under
    // the shared one.
    const std::string ownService = std::string(service) + ".Silent";
    ASSERT_TRUE(SecretServiceStore(10).write(ownService, "old").ok());
    const auto owner = QDBusConnection::sessionBus().interface()->servicePid("org.freedesktop.secrets");
    // The process id must be positive: kill() with 0 would stop the test's own process group.
    ASSERT_TRUE(owner.isValid() && owner.value() > 0);
    const auto keyring = static_cast<pid_t>(owner.value());

    testing::TemporaryDirectory dir;
    auto file = std::make_shared<FileCredentialStore>(dir.path() / "credentials");
    {
        // Continued whatever happens, or every later test would wait on it.
        struct Stopped {
            pid_t pid;
            ~Stopped() { ::kill(pid, SIGCONT); }
        } stopped{keyring};
        ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
        Keychain keychain(ownService, std::make_shared<SecretServiceStore>(0.5), file, Keychain::Log());
        (void)keychain.load();
        keychain.save("new");
        // The stopped keyring cannot answer, so this value does not come from there.
        EXPECT_EQ(keychain.load(), "new");
    }

    // The keyring now answers with "old" still in it while the file holds "new". The next run must
    // prefer the file, move its token into the keyring and then delete the file.
    Keychain nextRun(ownService, std::make_shared<SecretServiceStore>(10), file, Keychain::Log());
    EXPECT_EQ(nextRun.load(), "new");
    EXPECT_EQ(SecretServiceStore(10).read(ownService).value(), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "credentials" / ownService));
    EXPECT_TRUE(SecretServiceStore(10).remove(ownService).ok());
}

TEST(NoSecretService, ReadingReportsThatNothingAnswered) {
    REQUIRE_ENVIRONMENT("none");
    SecretServiceStore store(10);
    auto read = store.read(service);
    // With no service the read fails; it does not report an absent item, so a caller can tell "no
    // token" from "no answer".
    ASSERT_FALSE(read.ok());
    EXPECT_FALSE(store.write(service, "x").ok());
}

TEST(NoSecretService, KeychainKeepsTheTokenInAPrivateFile) {
    REQUIRE_ENVIRONMENT("none");
    testing::TemporaryDirectory dir;
    Logged logged;
    auto file = std::make_shared<FileCredentialStore>(dir.path() / "credentials");
    Keychain keychain(service, std::make_shared<SecretServiceStore>(10), file, logged.log());
    EXPECT_FALSE(keychain.load());
    keychain.save("token-1");
    keychain.save("token-2");
    EXPECT_EQ(keychain.load(), "token-2");
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / "credentials" / service).c_str(), &st), 0);
    // The wider mask also covers the set-user-ID, set-group-ID and sticky bits, so exactly 0600 is
    // required.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Four calls went through the Keychain, yet the choice of the file is logged only once.
    ASSERT_EQ(logged.lines.size(), 1u);
    EXPECT_NE(logged.lines[0].find("file "), std::string::npos) << logged.lines[0];
}

// Owns the Secret Service's name and never answers, like a keyring waiting for a password prompt.
class SilentService final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    // Returning true claims the message as handled, so Qt sends no error reply and the caller is
    // left waiting. With false the call would fail at once and no wait would be tested.
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

TEST(SilentSecretService, KeychainStopsWaitingAndUsesTheFile) {
    REQUIRE_ENVIRONMENT("none");
    SilentService silent;
    auto bus = QDBusConnection::sessionBus();
    // SubPath routes calls for every path below "/" to this object. It is registered before the
    // name is taken, so the name never has an owner without a handler.
    ASSERT_TRUE(bus.registerVirtualObject("/", &silent, QDBusConnection::SubPath));
    ASSERT_TRUE(bus.registerService("org.freedesktop.secrets"));

    testing::TemporaryDirectory dir;
    Logged logged;
    auto file = std::make_shared<FileCredentialStore>(dir.path() / "credentials");
    Keychain keychain(service, std::make_shared<SecretServiceStore>(0.5), file, logged.log());
    EXPECT_FALSE(keychain.load());
    keychain.save("token");
    EXPECT_EQ(keychain.load(), "token");
    ASSERT_EQ(logged.lines.size(), 1u);
    // The log tells a service that is present but silent from one that is absent.
    EXPECT_NE(logged.lines[0].find("did not answer"), std::string::npos) << logged.lines[0];
    // The session bus connection is shared by the whole process, so the name and the object are
    // given back before the local object goes away; a later test would otherwise still find an
    // owner for the name.
    bus.unregisterService("org.freedesktop.secrets");
    bus.unregisterObject("/", QDBusConnection::UnregisterTree);
}

}  // namespace
}  // namespace lumeno
