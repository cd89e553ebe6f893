/*
 * Runs queued tasks against a clock that moves only when told to. Every SimulatedQueue posts into
 * one set ordered by due time and then by sequence number, and advance drains it through runNext
 * on the calling thread. The mutex guards the clock, the set and the current queue, and is
 * released while a task runs.
 */
#include "SimulatedTime.h"

#include <stdexcept>

namespace lumeno::testing {

class SimulatedQueue final : public SerialQueue {
public:
    SimulatedQueue(std::shared_ptr<SimulatedTime> time, std::string label)
        : time_(std::move(time)), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    void async(std::function<void()> task) override { post(0, nullptr, std::move(task), 0); }

    WorkItemRef asyncAfter(double seconds, std::function<void()> task) override {
        auto item = std::make_shared<WorkItem>();
        // A negative or NaN delay counts as 0.
        post(seconds > 0 ? seconds : 0, item, std::move(task), 0);
        return item;
    }

    WorkItemRef repeating(double interval, std::function<void()> task) override {
        // Written as a negation so that NaN is refused too. An interval of 0 would stay due
        // forever and keep advance from returning.
        if (!(interval > 0)) throw std::invalid_argument("repeating timer needs a positive interval");
        auto item = std::make_shared<WorkItem>();
        post(interval, item, std::move(task), interval);
        return item;
    }

    bool isCurrent() const override {
        auto time = time_.lock();
        if (!time) return false;
        std::lock_guard lock(time->mutex_);
        return time->current_ == this;
    }

private:
    void post(double delay, WorkItemRef item, std::function<void()> task, double interval) {
        // Weak, so tasks that capture their queue do not keep the clock alive in a cycle.
        if (auto time = time_.lock()) time->post(this, delay, std::move(item), std::move(task), interval);
    }

    std::weak_ptr<SimulatedTime> time_;
    std::string label_;
};

std::shared_ptr<SimulatedTime> SimulatedTime::create(double uptime, double wallClock) {
    return std::shared_ptr<SimulatedTime>(new SimulatedTime(uptime, wallClock));
}

SimulatedTime::SimulatedTime(double uptime, double wallClock) : uptimeBase_(uptime), wallBase_(wallClock) {}

double SimulatedTime::uptime() const {
    std::lock_guard lock(mutex_);
    return uptimeBase_ + elapsed_;
}

double SimulatedTime::now() const {
    std::lock_guard lock(mutex_);
    return wallBase_ + elapsed_;
}

double SimulatedTime::elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

void SimulatedTime::shiftWallClock(double seconds) {
    std::lock_guard lock(mutex_);
    wallBase_ += seconds;
}

std::size_t SimulatedTime::pendingTasks() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& task : tasks_) {
        // A cancelled task stays in the set until runNext reaches it, so it has to be left out
        // here.
        if (!task.item || !task.item->isCancelled()) ++count;
    }
    return count;
}

SerialQueueRef SimulatedTime::makeQueue(std::string label) {
    return std::make_shared<SimulatedQueue>(shared_from_this(), std::move(label));
}

void SimulatedTime::post(const void* queue, double delay, WorkItemRef item, std::function<void()> run,
                         double interval) {
    std::lock_guard lock(mutex_);
    tasks_.insert(Task{elapsed_ + delay, sequence_++, std::move(item), std::move(run), interval, queue});
}

bool SimulatedTime::runNext(double limit) {
    Task task;
    {
        std::lock_guard lock(mutex_);
        auto it = tasks_.begin();
        while (it != tasks_.end() && it->item && it->item->isCancelled()) it = tasks_.erase(it);
        if (it == tasks_.end() || it->due > limit) return false;
        task = *it;
        tasks_.erase(it);
        if (task.due > elapsed_) elapsed_ = task.due;
        current_ = task.queue;
    }
    // Runs unlocked: the task may post, read the clock or ask isCurrent, each of which takes this
    // non-recursive mutex.
    task.run();
    std::lock_guard lock(mutex_);
    current_ = nullptr;
    if (task.interval > 0 && !task.item->isCancelled()) {
        // Counts from the last due time, so repeats do not drift: an interval of 0.5 gives 0.5,
        // 1.0, 1.5. The new sequence number puts the task behind those already waiting for the
        // same moment.
        task.due += task.interval;
        task.sequence = sequence_++;
        tasks_.insert(std::move(task));
    }
    return true;
}

void SimulatedTime::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        // Fixed before any task runs. From 0, advance(5) with a task due at 2 that posts another 3
        // seconds later runs both, the second at exactly 5.
        target = elapsed_ + (seconds > 0 ? seconds : 0);
    }
    while (runNext(target)) {
    }
    std::lock_guard lock(mutex_);
    elapsed_ = target;
}

void SimulatedTime::runUntilIdle() { advance(0); }

}  // namespace lumeno::testing
