/*
 * Runs closures on the main thread's event loop by way of an anchor QObject that lives there.
 * Plain posts go through the handoff, while timers are created on the anchor's own thread, since a
 * QTimer must be started on the thread it belongs to. Both hang on the anchor, so deleting it
 * drops what has not run yet.
 */
#include "Platform/QtMainQueue.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace lumeno {

namespace {

// Rounds up, so 0.0004 s becomes 1 ms and not 0. The clamp comes before the cast because
// converting an out-of-range double to int is undefined.
int milliseconds(double seconds) {
    if (!(seconds > 0)) return 0;  // also NaN
    const double ms = std::ceil(seconds * 1000);
    return static_cast<int>(std::min(ms, static_cast<double>(std::numeric_limits<int>::max())));
}

}  // namespace

std::shared_ptr<QtMainQueue> QtMainQueue::create(std::string label) {
    return std::shared_ptr<QtMainQueue>(new QtMainQueue(std::move(label)));
}

QtMainQueue::QtMainQueue(std::string label)
    : label_(std::move(label)), context_(new QObject), handoff_(context_) {
    // The handoff's receiver is already a child of the context and moves along with it.
    if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
}

QtMainQueue::~QtMainQueue() {
    // Pending tasks die with their context; deleting it from another thread must go through its loop.
    if (isCurrent()) {
        delete context_;
    } else {
        context_->deleteLater();
    }
}

bool QtMainQueue::isCurrent() const { return QThread::currentThread() == context_->thread(); }

void QtMainQueue::async(std::function<void()> task) { handoff_.post(std::move(task)); }

void QtMainQueue::onMainThread(std::function<void()> task) {
    if (isCurrent()) {
        task();
    } else {
        async(std::move(task));
    }
}

WorkItemRef QtMainQueue::asyncAfter(double seconds, std::function<void()> task) {
    auto item = std::make_shared<WorkItem>();
    onMainThread([context = context_, ms = milliseconds(seconds), item, task = std::move(task)] {
        QTimer::singleShot(ms, Qt::PreciseTimer, context, [item, task] {
            if (!item->isCancelled()) task();
        });
    });
    return item;
}

WorkItemRef QtMainQueue::repeating(double interval, std::function<void()> task) {
    auto item = std::make_shared<WorkItem>();
    // At least 1 ms: a zero-interval QTimer would fire on every pass of the event loop.
    onMainThread([context = context_, ms = std::max(1, milliseconds(interval)), item, task = std::move(task)] {
        auto* timer = new QTimer(context);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(ms);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, item, task] {
            // Cancellation is noticed at the next tick; until then the timer stays allocated.
            if (item->isCancelled()) {
                timer->stop();
                timer->deleteLater();
                return;
            }
            task();
        });
        timer->start();
    });
    return item;
}

}  // namespace lumeno
