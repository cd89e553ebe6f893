#include "ThreadQueue.h"

#include "CrashHandler.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumeno {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// An event loop whose pending work can be dropped on its own thread, before the loop itself goes.
struct Loop : asio::io_context {
    Loop() : asio::io_context(1) {}
    using asio::io_context::shutdown;
};

thread_local const void* currentState = nullptr;

Clock::duration toDuration(double seconds) {
    if (!(seconds > 0)) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A timer that runs its task every period until cancelled; each run re-arms it.
struct Repeating : std::enable_shared_from_this<Repeating> {
    Repeating(asio::io_context& context, WorkItemRef workItem, std::function<void()> work, Clock::duration every)
        : timer(context), item(std::move(workItem)), task(std::move(work)), period(every) {}

    asio::steady_timer timer;
    WorkItemRef item;
    std::function<void()> task;
    Clock::duration period;

    void arm(Clock::time_point due) {
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this(), due](const boost::system::error_code& code) {
            if (code || self->item->isCancelled()) return;
            self->task();
            if (self->item->isCancelled()) return;
            self->arm(std::max(due + self->period, Clock::now()));  // after a stall, no burst
        });
    }
};

}  // namespace

struct ThreadQueue::State {
    Loop loop;
    asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
};

std::shared_ptr<ThreadQueue> ThreadQueue::create(std::string label) {
    return std::shared_ptr<ThreadQueue>(new ThreadQueue(std::move(label)));
}

ThreadQueue::ThreadQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] {
        CrashHandler::prepareThread();
        currentState = state.get();
        // A task runs, and what it holds is released, with no lock of the loop held: the release may tear
        // down an object whose own thread is queueing work here at that moment (a session and its audio
        // thread).
        state->loop.run();
        // What never ran is dropped here, on the queue's own thread: a task's captures may release
        // this queue.
        state->loop.shutdown();
        currentState = nullptr;
    });
    // Thread names are limited to 15 bytes.
    pthread_setname_np(thread_.native_handle(), label_.substr(0, 15).c_str());
}

ThreadQueue::~ThreadQueue() {
    state_->loop.stop();
    if (std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach();  // released from one of its own tasks; the thread ends after it
    } else {
        thread_.join();
    }
}

void ThreadQueue::async(std::function<void()> task) { asio::post(state_->loop, std::move(task)); }

WorkItemRef ThreadQueue::asyncAfter(double seconds, std::function<void()> task) {
    auto item = std::make_shared<WorkItem>();
    const auto delay = toDuration(seconds);
    if (delay == Clock::duration::zero()) {
        asio::post(state_->loop, [item, task = std::move(task)] {
            if (!item->isCancelled()) task();
        });
        return item;
    }
    auto timer = std::make_shared<asio::steady_timer>(state_->loop, delay);
    timer->async_wait([timer, item, task = std::move(task)](const boost::system::error_code& code) {
        if (!code && !item->isCancelled()) task();
    });
    return item;
}

WorkItemRef ThreadQueue::repeating(double interval, std::function<void()> task) {
    auto item = std::make_shared<WorkItem>();
    // A zero interval would spin; the shortest period is one millisecond.
    const auto period = toDuration(interval > 0.001 ? interval : 0.001);
    auto timer = std::make_shared<Repeating>(state_->loop, item, std::move(task), period);
    timer->arm(Clock::now() + period);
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

asio::io_context& ThreadQueue::context() { return state_->loop; }

}  // namespace lumeno
