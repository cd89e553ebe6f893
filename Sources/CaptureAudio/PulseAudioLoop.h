#pragma once

#include <pulse/mainloop-api.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ThreadQueue.h"

namespace lumeno {

// libpulse's main loop interface on a ThreadQueue's event loop. The queue may be shared: a capture
// session hands its own, so that a microphone buffer is read, converted and sent on one thread with
// one wake-up. libpulse's descriptors sit in a level-triggered epoll set of their own, which the
// queue watches as one descriptor; that set also lets a task on the queue wait for libpulse nested,
// without running the queue's other tasks.
//
// Everything that touches libpulse holds `lock()` (recursive), as with libpulse's threaded loop;
// the loop holds it while libpulse's callbacks run.
class PulseAudioLoop : public std::enable_shared_from_this<PulseAudioLoop> {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // `queue` null: a queue of its own ("lumeno.pulseaudio").
    static std::shared_ptr<PulseAudioLoop> create(std::shared_ptr<ThreadQueue> queue);
    ~PulseAudioLoop();
    PulseAudioLoop(const PulseAudioLoop&) = delete;
    PulseAudioLoop& operator=(const PulseAudioLoop&) = delete;

    pa_mainloop_api* api() { return &api_; }
    std::recursive_mutex& mutex() { return mutex_; }
    bool inLoopThread() const { return queue_->isCurrent(); }

    // Lock held. Until `done` holds, `stop` holds or `deadline` passes: on the loop thread, runs
    // libpulse's events in place (the queue's other tasks wait); elsewhere sleeps, releasing the lock
    // once, until `signal()`. Returns whether `done` holds.
    bool waitUntil(const std::function<bool()>& done, const std::function<bool()>& stop, Deadline deadline);
    void signal() { woken_.notify_all(); }

    // Lock held, after libpulse has released every event: nothing more runs on the queue.
    void close();

private:
    friend struct LoopAccess;
    struct IoEvent;
    struct TimeEvent;
    struct DeferEvent;
    struct Watch;  // the Asio side, kept out of this header: Asio is built with its own settings here

    explicit PulseAudioLoop(std::shared_ptr<ThreadQueue> queue, int pollSet);

    // Lock held, on the loop thread: runs enabled deferred events, due timers and ready
    // descriptors, waiting up to `timeout` for the descriptors.
    void iterate(std::chrono::milliseconds timeout);
    void runDeferred();
    void runTimers();
    void collect();
    // Lock held, on the loop thread: keeps a wait on the set pending and the timer on the earliest
    // event, and comes back at once for what is ready or deferred.
    void arm();
    void schedulePass();
    void pass();
    std::chrono::milliseconds untilNextTimer(Deadline limit) const;

    pa_mainloop_api api_{};
    std::shared_ptr<ThreadQueue> queue_;
    std::recursive_mutex mutex_;
    std::condition_variable_any woken_;
    int pollSet_;
    std::unique_ptr<Watch> asio_;
    Deadline timerDue_ = Deadline::max();
    bool waiting_ = false;
    bool passPosted_ = false;
    bool closed_ = false;
    int depth_ = 0;
    std::vector<IoEvent*> io_;
    std::vector<TimeEvent*> timers_;
    std::vector<DeferEvent*> deferred_;
    bool garbage_ = false;
};

}  // namespace lumeno
