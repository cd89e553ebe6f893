/*
 * Runs libpulse's main loop on a ThreadQueue's asio context. libpulse registers descriptors,
 * timers and deferred calls through LoopAccess; the descriptors sit in one epoll set, which asio
 * watches together with one timer. A change or a wake-up leads to pass(), which runs what is due
 * with iterate() and then calls arm() to wait again. The recursive `mutex_` guards the event lists
 * and flags, and callbacks run with it held. Freed events are only marked at first, and collect()
 * deletes them later.
 */
#include "PulseAudioLoop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <unistd.h>

#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumeno {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// libpulse marks a time on its monotonic clock with this bit of tv_usec; other times are wall-clock.
constexpr suseconds_t monotonicMark = suseconds_t{1} << 30;

// Turns a libpulse time into the steady clock's terms through its distance from now on the clock
// it was given in: a wall time 2 s ahead becomes now + 2 s. A null time means no deadline.
PulseAudioLoop::Deadline deadlineOf(const struct timeval* tv) {
    if (!tv) return PulseAudioLoop::Deadline::max();
    struct timeval plain = *tv;
    pa_usec_t now;
    // The mark lies far above 999999, the largest microsecond part, so it can't be mistaken for
    // time; it must go before the value is loaded.
    if (plain.tv_usec & monotonicMark) {
        plain.tv_usec &= ~monotonicMark;
        now = pa_rtclock_now();
    } else {
        struct timeval wall{};
        ::gettimeofday(&wall, nullptr);
        now = pa_timeval_load(&wall);
    }
    const pa_usec_t at = pa_timeval_load(&plain);
    // Past times give 0, as the unsigned difference would wrap.
    const auto delay = std::chrono::microseconds(at > now ? at - now : 0);
    return SteadyClock::now() + delay;
}

std::uint32_t epollEvents(pa_io_event_flags_t flags) {
    std::uint32_t events = 0;
    if (flags & PA_IO_EVENT_INPUT) events |= EPOLLIN;
    if (flags & PA_IO_EVENT_OUTPUT) events |= EPOLLOUT;
    return events;  // hang-ups and errors are always reported
}

pa_io_event_flags_t pulseFlags(std::uint32_t events) {
    int flags = PA_IO_EVENT_NULL;
    if (events & EPOLLIN) flags |= PA_IO_EVENT_INPUT;
    if (events & EPOLLOUT) flags |= PA_IO_EVENT_OUTPUT;
    if (events & EPOLLHUP) flags |= PA_IO_EVENT_HANGUP;
    if (events & EPOLLERR) flags |= PA_IO_EVENT_ERROR;
    return static_cast<pa_io_event_flags_t>(flags);
}

}  // namespace

struct PulseAudioLoop::Watch {
    Watch(asio::io_context& context, int pollSet) : set(context, pollSet), timer(context) {}
    asio::posix::stream_descriptor set;
    asio::steady_timer timer;
};

// libpulse holds this as an opaque pa_io_event. After ioFree() it stays allocated with `dead` set,
// because iterate() may still have its address in the round's results.
struct PulseAudioLoop::IoEvent {
    PulseAudioLoop* loop;
    int fd;
    pa_io_event_cb_t callback;
    void* userdata;
    pa_io_event_destroy_cb_t destroy = nullptr;
    int watched = -1;  // the descriptor in the set: `fd`, or a duplicate when `fd` is there already
    bool inSet = false;
    bool dead = false;
};

// `tv` keeps the time as libpulse gave it, for the callback; `due` is the same moment on the
// steady clock, for the comparisons.
struct PulseAudioLoop::TimeEvent {
    PulseAudioLoop* loop;
    pa_time_event_cb_t callback;
    void* userdata;
    pa_time_event_destroy_cb_t destroy = nullptr;
    struct timeval tv{};
    Deadline due = Deadline::max();
    bool enabled = false;
    bool dead = false;
};

struct PulseAudioLoop::DeferEvent {
    PulseAudioLoop* loop;
    pa_defer_event_cb_t callback;
    void* userdata;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool enabled = true;
    bool dead = false;
};

// libpulse's entry points, with the lock held by their caller.
struct LoopAccess {
    using Loop = PulseAudioLoop;

    static Loop* of(pa_mainloop_api* api) { return static_cast<Loop*>(api->userdata); }
    static Loop::IoEvent* of(pa_io_event* e) { return reinterpret_cast<Loop::IoEvent*>(e); }
    static Loop::TimeEvent* of(pa_time_event* e) { return reinterpret_cast<Loop::TimeEvent*>(e); }
    static Loop::DeferEvent* of(pa_defer_event* e) { return reinterpret_cast<Loop::DeferEvent*>(e); }

    static void watch(Loop::IoEvent* e, pa_io_event_flags_t flags) {
        Loop& loop = *e->loop;
        const std::uint32_t events = epollEvents(flags);
        // Taken out instead of watched for nothing: epoll would go on reporting hang-ups and
        // errors.
        if (events == 0) {
            unwatch(e);
            return;
        }
        epoll_event request{};
        request.events = events;
        request.data.ptr = e;
        if (e->inSet) {
            ::epoll_ctl(loop.pollSet_, EPOLL_CTL_MOD, e->watched, &request);
        } else {
            if (e->watched < 0) e->watched = e->fd;
            if (::epoll_ctl(loop.pollSet_, EPOLL_CTL_ADD, e->watched, &request) != 0 && errno == EEXIST &&
                e->watched == e->fd) {
                // Another event watches the same descriptor; the set keys on descriptors, so take a copy.
                e->watched = ::fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
                if (e->watched >= 0) ::epoll_ctl(loop.pollSet_, EPOLL_CTL_ADD, e->watched, &request);
            }
            e->inSet = true;
        }
        // The loop only hears of the set through a pending wait; make sure one is there. A pass or a
        // nested wait arms one when it ends (libpulse re-enables its socket after every read).
        if (!loop.waiting_ && (loop.depth_ == 0 || !loop.inLoopThread())) loop.schedulePass();
    }

    static void unwatch(Loop::IoEvent* e) {
        if (!e->inSet) return;
        ::epoll_ctl(e->loop->pollSet_, EPOLL_CTL_DEL, e->watched, nullptr);
        e->inSet = false;
    }

    static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t flags, pa_io_event_cb_t callback,
                              void* userdata) {
        Loop& loop = *of(api);
        auto* e = new Loop::IoEvent{&loop, fd, callback, userdata};
        loop.io_.push_back(e);
        watch(e, flags);
        return reinterpret_cast<pa_io_event*>(e);
    }
    static void ioEnable(pa_io_event* event, pa_io_event_flags_t flags) { watch(of(event), flags); }
    static void ioFree(pa_io_event* event) {
        auto* e = of(event);
        // Removed before the duplicate closes: epoll keeps an entry while another descriptor of
        // the same open file lives, and could go on reporting an event that is deleted. `fd`
        // itself is left for libpulse to close.
        unwatch(e);
        if (e->watched >= 0 && e->watched != e->fd) ::close(e->watched);
        e->watched = -1;
        e->dead = true;
        e->loop->garbage_ = true;
    }
    static void ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t destroy) { of(event)->destroy = destroy; }

    static void timersChanged(Loop& loop) {
        // A pass or a nested wait re-arms the timer when it ends.
        if (loop.depth_ == 0 || !loop.inLoopThread()) loop.schedulePass();
    }
    // A null time switches the timer off without freeing it; a later restart with a time switches
    // it on.
    static void setTime(Loop::TimeEvent* e, const struct timeval* tv) {
        e->enabled = tv != nullptr;
        if (tv) e->tv = *tv;
        e->due = deadlineOf(tv);
        timersChanged(*e->loop);
    }
    static pa_time_event* timeNew(pa_mainloop_api* api, const struct timeval* tv, pa_time_event_cb_t callback,
                                  void* userdata) {
        Loop& loop = *of(api);
        auto* e = new Loop::TimeEvent{&loop, callback, userdata};
        loop.timers_.push_back(e);
        setTime(e, tv);
        return reinterpret_cast<pa_time_event*>(e);
    }
    static void timeRestart(pa_time_event* event, const struct timeval* tv) { setTime(of(event), tv); }
    static void timeFree(pa_time_event* event) {
        auto* e = of(event);
        e->enabled = false;
        e->dead = true;
        e->loop->garbage_ = true;
    }
    static void timeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t destroy) {
        of(event)->destroy = destroy;
    }

    static pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback, void* userdata) {
        Loop& loop = *of(api);
        auto* e = new Loop::DeferEvent{&loop, callback, userdata};
        loop.deferred_.push_back(e);
        loop.schedulePass();
        return reinterpret_cast<pa_defer_event*>(e);
    }
    static void deferEnable(pa_defer_event* event, int enable) {
        auto* e = of(event);
        e->enabled = enable != 0;
        if (e->enabled) e->loop->schedulePass();
    }
    static void deferFree(pa_defer_event* event) {
        auto* e = of(event);
        e->enabled = false;
        e->dead = true;
        e->loop->garbage_ = true;
    }
    static void deferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t destroy) {
        of(event)->destroy = destroy;
    }

    static void quit(pa_mainloop_api*, int) {}  // the queue's owner ends it, not libpulse
};

// Null when the poll set can't be created. The loop must be held by a shared_ptr, since its
// handlers take weak_from_this().
std::shared_ptr<PulseAudioLoop> PulseAudioLoop::create(std::shared_ptr<ThreadQueue> queue) {
    const int pollSet = ::epoll_create1(EPOLL_CLOEXEC);
    if (pollSet < 0) return nullptr;
    if (!queue) queue = ThreadQueue::create("lumeno.pulseaudio");
    return std::shared_ptr<PulseAudioLoop>(new PulseAudioLoop(std::move(queue), pollSet));
}

// Fills the table libpulse calls through; `userdata` leads LoopAccess back to the loop. Nothing
// waits yet: the first active event posts a pass, and that pass arms the waits.
PulseAudioLoop::PulseAudioLoop(std::shared_ptr<ThreadQueue> queue, int pollSet)
    : queue_(std::move(queue)), pollSet_(pollSet), asio_(std::make_unique<Watch>(queue_->context(), pollSet)) {
    api_.userdata = this;
    api_.io_new = LoopAccess::ioNew;
    api_.io_enable = LoopAccess::ioEnable;
    api_.io_free = LoopAccess::ioFree;
    api_.io_set_destroy = LoopAccess::ioSetDestroy;
    api_.time_new = LoopAccess::timeNew;
    api_.time_restart = LoopAccess::timeRestart;
    api_.time_free = LoopAccess::timeFree;
    api_.time_set_destroy = LoopAccess::timeSetDestroy;
    api_.defer_new = LoopAccess::deferNew;
    api_.defer_enable = LoopAccess::deferEnable;
    api_.defer_free = LoopAccess::deferFree;
    api_.defer_set_destroy = LoopAccess::deferSetDestroy;
    api_.quit = LoopAccess::quit;
}

PulseAudioLoop::~PulseAudioLoop() {
    boost::system::error_code ignored;
    asio_->timer.cancel();
    asio_->set.close(ignored);
    // Events still listed are deleted without their destroy callbacks, which collect() alone runs.
    for (auto* e : io_) {
        if (e->watched >= 0 && e->watched != e->fd) ::close(e->watched);
        delete e;
    }
    for (auto* e : timers_) delete e;
    for (auto* e : deferred_) delete e;
}

void PulseAudioLoop::close() {
    if (closed_) return;
    // Set first, so a destroy callback run by collect() can't post another pass. Events freed so
    // far are collected here because no pass will do it any more.
    closed_ = true;
    collect();
    // Also from another thread: the loop's own uses of these hold the lock, and what they leave
    // pending ends as aborted, reaching nothing once the loop is gone. Nothing is posted, so the last
    // owner releases the queue: the application's entry point still joins it at exit.
    boost::system::error_code ignored;
    asio_->timer.cancel();
    asio_->set.close(ignored);  // closes the set too
    pollSet_ = -1;
}

// Waits with the lock held once. On the loop thread nobody else could run the events, so it turns
// the loop itself; on other threads it sleeps until `woken_` is notified. The final done()
// decides, so a condition met at the last moment still counts.
bool PulseAudioLoop::waitUntil(const std::function<bool()>& done, const std::function<bool()>& stop,
                               Deadline deadline) {
    if (inLoopThread()) {
        while (!done() && !(stop && stop()) && SteadyClock::now() < deadline) {
            iterate(untilNextTimer(deadline));
        }
        // Nested turns may have moved timers, and timer changes made inside them posted no pass,
        // so the waits are set up again.
        arm();
        return done();
    }
    // The caller holds the lock once; waiting releases it so the loop thread can run libpulse.
    std::unique_lock<std::recursive_mutex> hold(mutex_, std::adopt_lock);
    while (!done() && !(stop && stop())) {
        if (woken_.wait_until(hold, deadline) == std::cv_status::timeout) break;
    }
    // Leaves the mutex locked, as the caller still owns it.
    hold.release();
    return done();
}

// Time to sleep at most: until `limit` or the next live timer, whichever is first. A timer due in
// 2.3 ms gives 3 ms, one already due gives 0.
std::chrono::milliseconds PulseAudioLoop::untilNextTimer(Deadline limit) const {
    Deadline next = limit;
    for (const auto* e : timers_) {
        if (e->enabled && !e->dead) next = std::min(next, e->due);
    }
    const auto now = SteadyClock::now();
    if (next <= now) return std::chrono::milliseconds(0);
    // Rounded up: waking a little early would only spin.
    return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

// One turn: deferred calls, due timers, then descriptors. A callback may call waitUntil() and so
// start a turn inside this one; `depth_` counts them. pass() gives a timeout of 0, so just a
// waitUntil() on the loop thread sleeps here.
void PulseAudioLoop::iterate(std::chrono::milliseconds timeout) {
    ++depth_;
    runDeferred();
    runTimers();
    bool deferredLeft = std::any_of(deferred_.begin(), deferred_.end(),
                                    [](const DeferEvent* e) { return e->enabled && !e->dead; });
    epoll_event ready[16];
    // Deferred calls left over must not wait for a descriptor. The cap of 60000 ms keeps the value
    // within an int; a longer wait takes several turns.
    const int wait = deferredLeft ? 0 : static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 60000));
    // At most 16 events a turn; the set is level-triggered, so it reports the rest again.
    const int count = ::epoll_wait(pollSet_, ready, 16, wait);
    for (int i = 0; i < count; ++i) {
        auto* e = static_cast<IoEvent*>(ready[i].data.ptr);
        // An earlier callback in this round may have freed or disabled it; it is only deleted later.
        if (e->dead || !e->inSet) continue;
        e->callback(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, pulseFlags(ready[i].events), e->userdata);
    }
    if (count == 0) runTimers();
    --depth_;
    // Only the outermost turn deletes, as an outer one may still hold pointers to freed events and
    // walk the lists by index.
    if (depth_ == 0 && garbage_) collect();
}

void PulseAudioLoop::runDeferred() {
    // Callbacks may add events, so the loop uses an index, which survives the vector's growth, and
    // a fixed count, which leaves new events to the next turn.
    for (std::size_t i = 0, n = deferred_.size(); i < n; ++i) {
        auto* e = deferred_[i];
        if (e->enabled && !e->dead) e->callback(&api_, reinterpret_cast<pa_defer_event*>(e), e->userdata);
    }
}

void PulseAudioLoop::runTimers() {
    const auto now = SteadyClock::now();
    for (std::size_t i = 0, n = timers_.size(); i < n; ++i) {
        auto* e = timers_[i];
        if (!e->enabled || e->dead || e->due > now) continue;
        // Disabled before the callback, so a restart from inside it holds.
        e->enabled = false;  // one-shot until restarted, as in libpulse's own loop
        e->callback(&api_, reinterpret_cast<pa_time_event*>(e), &e->tv, e->userdata);
    }
}

void PulseAudioLoop::collect() {
    // Cleared first: a destroy callback may free more events, which sets it again. The dead leave
    // the lists before the callbacks run, so these can add or free events without disturbing the
    // walk.
    garbage_ = false;
    auto take = [](auto& events, auto& out) {
        // A partition rather than a remove, since the dead pointers must survive at the end to be
        // deleted.
        auto split = std::stable_partition(events.begin(), events.end(), [](const auto* e) { return !e->dead; });
        out.assign(split, events.end());
        events.erase(split, events.end());
    };
    std::vector<IoEvent*> io;
    std::vector<TimeEvent*> timers;
    std::vector<DeferEvent*> deferred;
    take(io_, io);
    take(timers_, timers);
    take(deferred_, deferred);
    for (auto* e : io) {
        if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_io_event*>(e), e->userdata);
        delete e;
    }
    for (auto* e : timers) {
        if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_time_event*>(e), e->userdata);
        delete e;
    }
    for (auto* e : deferred) {
        if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_defer_event*>(e), e->userdata);
        delete e;
    }
}

void PulseAudioLoop::schedulePass() {
    // Many requests before the pass runs share one post. The lock must be held, since it guards
    // `passPosted_`.
    if (closed_ || passPosted_) return;
    passPosted_ = true;
    // A weak pointer, so a queued pass does not keep the loop alive.
    asio::post(queue_->context(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Declared after `self`, so the mutex is unlocked before `self` can destroy it.
        std::lock_guard<std::recursive_mutex> hold(self->mutex_);
        self->passPosted_ = false;
        self->pass();
    });
}

void PulseAudioLoop::pass() {
    if (closed_) return;
    iterate(std::chrono::milliseconds(0));
    arm();
}

// Sets up what wakes the loop next: one wait on the poll set, which reads as ready when a
// descriptor in it is, and one timer for the earliest due time. Called after a pass and after a
// nested wait.
void PulseAudioLoop::arm() {
    if (closed_) return;
    if (!waiting_) {
        waiting_ = true;
        asio_->set.async_wait(asio::posix::stream_descriptor::wait_read,
                          [weak = weak_from_this()](const boost::system::error_code& code) {
                              auto self = weak.lock();
                              if (!self) return;
                              std::lock_guard<std::recursive_mutex> hold(self->mutex_);
                              self->waiting_ = false;
                              if (!code) self->pass();
                          });
    }
    Deadline next = Deadline::max();
    for (const auto* e : timers_) {
        if (e->enabled && !e->dead) next = std::min(next, e->due);
    }
    // An unchanged due time keeps its wait. A new one replaces it: expires_at() ends the old wait
    // with an error code, which its handler ignores.
    if (next != timerDue_) {
        timerDue_ = next;
        if (next == Deadline::max()) {
            asio_->timer.cancel();
        } else {
            asio_->timer.expires_at(next);
            asio_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& code) {
                if (code) return;  // re-armed or cancelled
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard<std::recursive_mutex> hold(self->mutex_);
                // This wait is used up; without the reset, a timer due at the same time would seem
                // armed already.
                self->timerDue_ = Deadline::max();
                self->pass();
            });
        }
    }
    // Readiness that came before the wait was pending, or is left over, raises no new edge for the
    // queue's loop: look once more.
    const bool deferredLeft = std::any_of(deferred_.begin(), deferred_.end(),
                                          [](const DeferEvent* e) { return e->enabled && !e->dead; });
    epoll_event ready;
    // A look with timeout 0 takes nothing out of the level-triggered set, so the pass finds the
    // event again.
    if (deferredLeft || ::epoll_wait(pollSet_, &ready, 1, 0) > 0) schedulePass();
}

}  // namespace lumeno
