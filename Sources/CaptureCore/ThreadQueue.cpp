#include "ThreadQueue.h"

#include "CrashHandler.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <queue>
#include <vector>

namespace lumeno {

using TimePoint = std::chrono::steady_clock::time_point;

struct ThreadQueue::State {
    struct Entry {
        TimePoint due;
        std::uint64_t sequence;
        WorkItemRef item;
        std::function<void()> task;
        std::chrono::steady_clock::duration interval;  // non-zero for a repeating timer
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::priority_queue<Entry, std::vector<Entry>, Later> heap;
    std::uint64_t sequence = 0;
    bool stopping = false;

    void schedule(TimePoint due, WorkItemRef item, std::function<void()> task,
                  std::chrono::steady_clock::duration interval) {
        // Notified under the lock: once the task can be seen, the caller no longer touches this state,
        // which a task that releases the last owner of the queue destroys with the thread.
        std::lock_guard lock(mutex);
        if (stopping) return;
        heap.push(Entry{due, sequence++, std::move(item), std::move(task), interval});
        wake.notify_one();
    }

    void run();
};

namespace {
thread_local const void* currentState = nullptr;

std::chrono::steady_clock::duration toDuration(double seconds) {
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

void ThreadQueue::State::run() {
    CrashHandler::prepareThread();
    currentState = this;
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (heap.empty()) {
            wake.wait(lock);
            continue;
        }
        auto due = heap.top().due;
        if (due > std::chrono::steady_clock::now()) {
            wake.wait_until(lock, due);
            continue;
        }
        // Moving leaves the order fields in place, so the heap stays sound until the pop.
        Entry entry = std::move(const_cast<Entry&>(heap.top()));
        heap.pop();
        lock.unlock();
        // A task runs, and what it holds is released, with no lock held: the release may tear down an
        // object whose own thread is queueing work here at that moment (a session and its audio thread).
        if (!entry.item || !entry.item->isCancelled()) {
            entry.task();
            if (entry.interval.count() == 0 || entry.item->isCancelled()) entry = Entry{};
        } else {
            entry = Entry{};
        }
        lock.lock();
        if (!entry.task) continue;
        if (stopping) {
            lock.unlock();
            entry = Entry{};
            lock.lock();
            break;
        }
        auto now = std::chrono::steady_clock::now();
        entry.due = std::max(entry.due + entry.interval, now);  // after a stall, no burst
        entry.sequence = sequence++;
        heap.push(std::move(entry));
    }
    // Drop what never ran while no lock is held: a task's captures may release this queue.
    auto left = std::move(heap);
    lock.unlock();
    currentState = nullptr;
}

std::shared_ptr<ThreadQueue> ThreadQueue::create(std::string label) {
    return std::shared_ptr<ThreadQueue>(new ThreadQueue(std::move(label)));
}

ThreadQueue::ThreadQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { state->run(); });
    // Thread names are limited to 15 bytes.
    pthread_setname_np(thread_.native_handle(), label_.substr(0, 15).c_str());
}

ThreadQueue::~ThreadQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach();  // released from one of its own tasks; the thread ends after it
    } else {
        thread_.join();
    }
}

void ThreadQueue::async(std::function<void()> task) {
    state_->schedule(std::chrono::steady_clock::now(), nullptr, std::move(task), {});
}

WorkItemRef ThreadQueue::asyncAfter(double seconds, std::function<void()> task) {
    auto item = std::make_shared<WorkItem>();
    state_->schedule(std::chrono::steady_clock::now() + toDuration(seconds), item, std::move(task), {});
    return item;
}

WorkItemRef ThreadQueue::repeating(double interval, std::function<void()> task) {
    auto item = std::make_shared<WorkItem>();
    // A zero interval would spin; the shortest period is one millisecond.
    auto period = toDuration(interval > 0.001 ? interval : 0.001);
    state_->schedule(std::chrono::steady_clock::now() + period, item, std::move(task), period);
    return item;
}

bool ThreadQueue::isCurrent() const { return currentState == state_.get(); }

void ThreadQueue::sync(const std::function<void()>& task) {
    std::promise<void> done;
    async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace lumeno
