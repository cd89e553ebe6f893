/*
 * Turns logind's sleep signal into two callbacks and holds up suspend while the first of them
 * runs. The lock is a file descriptor that logind hands out on request; closing it means ready to
 * sleep. asleep_ ties the parts together: it filters repeated signals and decides whether a late
 * lock is kept.
 */
#include "Platform/LogindSleepWakeSource.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "Log.h"

namespace lumeno {

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString manager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

LogindSleepWakeSource::LogindSleepWakeSource(QDBusConnection bus) : bus_(std::move(bus)) {}

void LogindSleepWakeSource::start(std::function<void()> willSleep, std::function<void()> didWake) {
    // Stored before the signal is connected, so the first event finds both callbacks in place.
    willSleep_ = std::move(willSleep);
    didWake_ = std::move(didWake);
    if (!bus_.isConnected()) {
        Log::info("capture", "no system bus: sleep and wake are not observed");
        return;
    }
    if (!bus_.connect(service, path, manager, QStringLiteral("PrepareForSleep"), this,
                      SLOT(prepareForSleep(bool)))) {
        Log::error("capture", "cannot watch logind for sleep and wake");
        return;
    }
    takeDelayLock();
}

void LogindSleepWakeSource::takeDelayLock() {
    auto call = QDBusMessage::createMethodCall(service, path, manager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Lumeno")
         << QStringLiteral("Finishing microphone capture before sleep") << QStringLiteral("delay");
    // Asynchronous, so a slow logind does not block the calling thread.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        // The reply shares the descriptor with lock_, and it closes only with its last copy. The
        // watcher must therefore go too, or suspend would still be held up.
        watcher->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        if (reply.isError()) {
            Log::info("capture", "no sleep delay lock from logind: " + reply.error().message().toStdString());
            return;
        }
        // A lock that arrives after sleep began would hold up nothing useful; let it go.
        if (!asleep_) lock_ = reply.value();
    });
}

void LogindSleepWakeSource::prepareForSleep(bool sleeping) {
    if (sleeping) {
        if (asleep_) return;
        // Set before the callback, so that a lock reply handled from here on is discarded.
        asleep_ = true;
        // Work that must precede sleep has to be finished when this returns, because the lock is
        // dropped next.
        if (willSleep_) willSleep_();
        lock_ = QDBusUnixFileDescriptor();  // closing our copy lets the suspend go on
        return;
    }
    // A wake without a preceding sleep is ignored; otherwise a second lock would be requested.
    if (!asleep_) return;
    asleep_ = false;
    if (didWake_) didWake_();
    takeDelayLock();
}

}  // namespace lumeno
