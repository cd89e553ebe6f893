#include "Platform/QtTaskHandoff.h"

#include <atomic>
#include <deque>
#include <mutex>

#include <QMetaMethod>
#include <QObject>

namespace lumeno {

struct QtTaskHandoff::Tasks {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    // Posts between queueing their task and the end of their wake-up call, which reads the receiver;
    // the receiver's destructor waits for them. Set under the mutex once it has begun.
    std::atomic<int> waking{0};
    bool receiverGone = false;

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

// Lives on the context's thread as its child. Woken through its meta-method, so that Qt makes the
// whole event itself and reads nothing of the receiver on the posting thread.
class HandoffReceiver final : public QObject {
    Q_OBJECT

public:
    explicit HandoffReceiver(std::shared_ptr<QtTaskHandoff::Tasks> tasks) : tasks_(std::move(tasks)) {}

    ~HandoffReceiver() override {
        {
            std::lock_guard lock(tasks_->mutex);
            tasks_->receiverGone = true;
        }
        for (int left = tasks_->waking.load(); left != 0; left = tasks_->waking.load()) tasks_->waking.wait(left);
    }

    // One wake-up per posted task; another thread's task may be taken first, the order stays the queue's.
    // A task may delete the context, and this receiver with it: only a local is used once it ran.
    Q_INVOKABLE void runOne() {
        const auto tasks = tasks_;
        tasks->runNext();
    }

    // For a waiting poster: runs everything posted up to now, its task among it, then takes the lock
    // once more so that the poster, taking it after the wait, sees what the task did.
    Q_INVOKABLE void runWaiting() {
        const auto tasks = tasks_;
        std::size_t count;
        {
            std::lock_guard lock(tasks->mutex);
            count = tasks->waiting.size();
        }
        while (count-- > 0 && tasks->runNext()) {}
        std::lock_guard lock(tasks->mutex);
    }

private:
    const std::shared_ptr<QtTaskHandoff::Tasks> tasks_;
};

QMetaMethod receiverMethod(const char* signature) {
    const QMetaObject& meta = HandoffReceiver::staticMetaObject;
    return meta.method(meta.indexOfMethod(signature));
}

}  // namespace

QtTaskHandoff::QtTaskHandoff(QObject* context) : tasks_(std::make_shared<Tasks>()) {
    auto* receiver = new HandoffReceiver(tasks_);
    receiver->moveToThread(context->thread());
    receiver->setParent(context);
    receiver_ = receiver;
}

void QtTaskHandoff::post(std::function<void()> task) {
    static const QMetaMethod runOne = receiverMethod("runOne()");
    {
        std::lock_guard lock(tasks_->mutex);
        tasks_->waiting.push_back(std::move(task));
        if (tasks_->receiverGone) return;
        tasks_->waking.fetch_add(1);
    }
    // Woken with the lock let go: a receiver woken under it would, as often as not, only sleep again
    // on it. An earlier wake-up may run this task and delete the receiver meanwhile; its destructor
    // waits for this call to end. Any wake-up runs the oldest task, so the order stays the queue's.
    runOne.invoke(receiver_, Qt::QueuedConnection);
    if (tasks_->waking.fetch_sub(1) == 1) tasks_->waking.notify_all();
}

void QtTaskHandoff::postAndWait(const std::function<void()>& task) {
    static const QMetaMethod runWaiting = receiverMethod("runWaiting()");
    // Qt's blocking call also returns when the wake-up is dropped (the application is going away);
    // the task then never runs, not even later, when `task` is gone.
    auto target = std::make_shared<const std::function<void()>*>(&task);
    {
        std::lock_guard lock(tasks_->mutex);
        tasks_->waiting.push_back([target] {
            if (*target) (**target)();
        });
    }
    runWaiting.invoke(receiver_, Qt::BlockingQueuedConnection);
    std::lock_guard lock(tasks_->mutex);
    *target = nullptr;
}

}  // namespace lumeno

#include "QtTaskHandoff.moc"
