#pragma once

#include <functional>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include "System/SleepWakeSource.h"

namespace lumeno {

// Sleep and wake from logind's PrepareForSleep signal on the system bus. While awake it holds a
// "delay" inhibitor lock, so that suspend waits until capture has been stopped; the lock is let go
// once `willSleep` has returned and taken again after wake. Without a system bus or logind nothing
// is observed (logged once).
class LogindSleepWakeSource final : public QObject, public SleepWakeSource {
    Q_OBJECT

public:
    // Lives on the main thread, so the events arrive there.
    explicit LogindSleepWakeSource(QDBusConnection bus = QDBusConnection::systemBus());

    void start(std::function<void()> willSleep, std::function<void()> didWake) override;

    bool holdsDelayLock() const { return lock_.isValid(); }

private slots:
    void prepareForSleep(bool sleeping);

private:
    void takeDelayLock();

    QDBusConnection bus_;
    std::function<void()> willSleep_;
    std::function<void()> didWake_;
    QDBusUnixFileDescriptor lock_;
    bool asleep_ = false;
};

}  // namespace lumeno
