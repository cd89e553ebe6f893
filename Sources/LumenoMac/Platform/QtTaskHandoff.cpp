#include "QtTaskHandoff.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <QObject>

namespace lumeno {

struct QtTaskHandoff::Tasks {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;

    // Runs the oldest waiting task; false when none was waiting.
    bool runNext() {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (waiting.empty()) return false;
            task = std::move(waiting.front());
            waiting.pop_front();
        }
        task();
        return true;
    }
};

namespace {

// Lives on the context's thread as its child. Woken by name, so that Qt makes the whole event itself.
class HandoffReceiver final : public QObject {
    Q_OBJECT

public:
    explicit HandoffReceiver(std::shared_ptr<QtTaskHandoff::Tasks> tasks) : tasks_(std::move(tasks)) {}

    // One wake-up per posted task; another thread's task may be taken first, the order stays the queue's.
    // A task may delete the context, and this receiver with it: only a local is used once it ran.
    Q_INVOKABLE void runOne() {
        const auto tasks = tasks_;
        tasks->runNext();
    }

private:
    const std::shared_ptr<QtTaskHandoff::Tasks> tasks_;
};

}  // namespace

QtTaskHandoff::QtTaskHandoff(QObject* context) : tasks_(std::make_shared<Tasks>()) {
    auto* receiver = new HandoffReceiver(tasks_);
    receiver->moveToThread(context->thread());
    receiver->setParent(context);
    receiver_ = receiver;
}

void QtTaskHandoff::post(std::function<void()> task) {
    // Woken under the lock: what Qt reads of the receiver here is ordered before the task runs, and
    // so before a task that deletes the receiver.
    std::lock_guard lock(tasks_->mutex);
    tasks_->waiting.push_back(std::move(task));
    QMetaObject::invokeMethod(receiver_, "runOne", Qt::QueuedConnection);
}

void QtTaskHandoff::postAndWait(const std::function<void()>& task) {
    // Waits on a condition of our own rather than Qt's blocking call, whose wake-up cannot be seen.
    std::condition_variable finished;
    bool ran = false;
    std::unique_lock lock(tasks_->mutex);
    tasks_->waiting.push_back([&task, &finished, &ran, tasks = tasks_.get()] {
        task();
        std::lock_guard done(tasks->mutex);
        ran = true;
        finished.notify_all();
    });
    QMetaObject::invokeMethod(receiver_, "runOne", Qt::QueuedConnection);
    finished.wait(lock, [&ran] { return ran; });
}

}  // namespace lumeno

#include "QtTaskHandoff.moc"
