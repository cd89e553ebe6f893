/*
 * Follows a sleep delay lock through one sleep and one wake, with a fake login manager on a
 * private D-Bus. The fake answers Inhibit with one end of a pipe and keeps the other, so it learns
 * from the hang-up when the lock is let go. Its signals drive the source's callbacks, and the test
 * runs the Qt loop after each step until the effect shows. A last test starts the source on a
 * connection that leads nowhere.
 */
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include "Platform/LogindSleepWakeSource.h"
#include "Platform/PrivateSystemBus.h"
#include "Platform/QtTestLoop.h"
#include "TemporaryDirectory.h"

namespace lumeno::testing {
namespace {

// Owns org.freedesktop.login1, hands out delay locks (pipes whose far end it watches) and emits
// PrepareForSleep.
class FakeLogind final : public QDBusVirtualObject {
public:
    explicit FakeLogind(QDBusConnection bus) : bus_(std::move(bus)) {
        // The object is registered before the name, so whoever finds the name on the bus finds the
        // object behind it.
        bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), this);
        bus_.registerService(QStringLiteral("org.freedesktop.login1"));
    }
    ~FakeLogind() override {
        for (const int fd : locks) ::close(fd);
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // False tells Qt that the call was not handled here.
        if (message.member() != QStringLiteral("Inhibit")) return false;
        inhibitArguments = message.arguments();
        int ends[2];
        if (::pipe(ends) != 0) return false;
        // The read end stays here and is closed in the destructor; the write end goes to the
        // caller as its lock.
        locks.push_back(ends[0]);
        // QDBusUnixFileDescriptor duplicates the descriptor it is given, so the local write end is
        // closed afterwards. Left open, it would keep the pipe from hanging up when the client
        // lets go.
        connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
        ::close(ends[1]);
        return true;
    }
    void prepareForSleep(bool sleeping) {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                 QStringLiteral("org.freedesktop.login1.Manager"),
                                                 QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        bus_.send(signal);
    }
    // Whether every holder of lock `index` has let it go.
    bool released(std::size_t index) const {
        pollfd watch{locks.at(index), POLLIN, 0};
        // The zero timeout makes this a look without waiting. POLLHUP comes once no write end is
        // open any more.
        return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLHUP);
    }

    std::vector<int> locks;
    QList<QVariant> inhibitArguments;

private:
    QDBusConnection bus_;
};

TEST(LogindSleepWakeSource, HoldsADelayLockUntilCaptureHasStopped) {
    qtApplication();
    TemporaryDirectory folder;
    PrivateSystemBus bus(folder.path());
    ASSERT_FALSE(bus.address().isEmpty());
    // Different names give two separate connections; with the same name Qt would hand back the
    // first one.
    const auto logindBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("logind"));
    const auto clientBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
    ASSERT_TRUE(logindBus.isConnected());
    ASSERT_TRUE(clientBus.isConnected());
    {
        // The inner block destroys the source and then the fake before the connections they use
        // are closed by name.
        FakeLogind logind(logindBus);
        LogindSleepWakeSource source(clientBus);
        std::vector<std::string> events;
        source.start(
            [&] {
                // Sleep waits for this: the lock is still held while capture stops.
                events.push_back(logind.released(0) ? "sleep after release" : "sleep");
            },
            [&] { events.push_back("wake"); });
        ASSERT_TRUE(runQtUntil([&] { return source.holdsDelayLock(); }));
        ASSERT_EQ(logind.inhibitArguments.size(), 4);
        EXPECT_EQ(logind.inhibitArguments[0].toString(), "sleep");
        EXPECT_EQ(logind.inhibitArguments[3].toString(), "delay");

        logind.prepareForSleep(true);
        // Waits for the callback and the release, in whichever order they show; the recorded text
        // tells whether the lock was still held in the callback.
        ASSERT_TRUE(runQtUntil([&] { return !events.empty() && logind.released(0); }));
        EXPECT_EQ(events, (std::vector<std::string>{"sleep"}));

        logind.prepareForSleep(false);
        // Waking takes a new lock: index 0 stays released, and index 1 is the one now held.
        ASSERT_TRUE(runQtUntil([&] { return events.size() == 2 && source.holdsDelayLock(); }));
        EXPECT_EQ(events.back(), "wake");
        EXPECT_EQ(logind.locks.size(), 2u);
        EXPECT_FALSE(logind.released(1));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
}

TEST(LogindSleepWakeSource, WithoutABusNothingHappens) {
    qtApplication();
    LogindSleepWakeSource source(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                               QStringLiteral("nowhere")));
    bool called = false;
    source.start([&] { called = true; }, [&] { called = true; });
    EXPECT_FALSE(source.holdsDelayLock());
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace lumeno::testing
