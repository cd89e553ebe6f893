#pragma once

#include <functional>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace lumeno::testing {

// The test process's QCoreApplication (the test main makes it; made here when it has not).
inline QCoreApplication& qtApplication() {
    if (auto* existing = QCoreApplication::instance()) return *existing;
    static int argc = 1;
    static char name[] = "LumenoMacTests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until `done` holds, or gives up after `limitMs`; answers `done()`.
inline bool runQtUntil(const std::function<bool()>& done, int limitMs = 5000) {
    qtApplication();
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    check.start(1);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

}  // namespace lumeno::testing
