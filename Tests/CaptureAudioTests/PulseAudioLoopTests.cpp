/*
 * Drives PulseAudioLoop through the pa_mainloop_api table that libpulse would use, with pipes,
 * timers and deferred events as sources. A test takes the loop's mutex, creates events, then calls
 * waitUntil, which lets callbacks run until a condition on shared counters holds. Callbacks change
 * those counters and call signal() so that the waiter looks again. Events are set up and the loop
 * is closed while the mutex is held, and the counters are compared afterwards.
 */
#include "PulseAudioLoop.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumeno {
namespace {

// A duration in fractional seconds does not convert implicitly to the clock's integer ticks, hence
// the cast.
PulseAudioLoop::Deadline in(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Both ends are non-blocking, so a reader can empty the pipe and get an error back instead of
// hanging on the loop thread. If pipe2 fails, the descriptors stay -1 and closing them does
// nothing but return an error.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        ::close(read);
        ::close(write);
    }
    // One call is exactly one byte, which lets the tests use the byte count as the number of puts
    // that were seen.
    void put() const { EXPECT_EQ(::write(write, "x", 1), 1); }
};

// What an io callback saw: calls, bytes read, calls that found nothing, and where it ran.
struct Reader {
    explicit Reader(PulseAudioLoop* owner) : loop(owner) {}
    PulseAudioLoop* loop;
    int calls = 0;
    int bytes = 0;
    int empty = 0;
    std::thread::id thread;
    pa_io_event* other = nullptr;  // freed by this callback when set

    static void drain(pa_mainloop_api* api, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
        auto* r = static_cast<Reader*>(userdata);
        ++r->calls;
        r->thread = std::this_thread::get_id();
        char buffer[64];
        int got = 0;
        // Reads until the pipe is empty, so the descriptor is no longer ready when the callback
        // returns. A further call without a new put would find nothing and show up in `empty`.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got += static_cast<int>(n);
        r->bytes += got;
        if (got == 0) ++r->empty;
        // Freeing through the api from inside a callback is the case under test. The pointer is
        // cleared so that a second call cannot free the same event again.
        if (r->other) {
            api->io_free(r->other);
            r->other = nullptr;
        }
        // Wakes waitUntil, whose condition depends on the counters changed above.
        r->loop->signal();
    }
};

std::thread::id threadOf(ThreadQueue& queue) {
    std::thread::id id;
    // sync returns after the task has run, so `id` is set by then and may be captured by
    // reference.
    queue.sync([&] { id = std::this_thread::get_id(); });
    return id;
}

TEST(PulseAudioLoop, ADescriptorRunsOnTheQueueOnceForEachTimeItBecomesReady) {
    auto queue = ThreadQueue::create("loop.test");
    const auto loopThread = threadOf(*queue);
    auto loop = PulseAudioLoop::create(queue);
    ASSERT_TRUE(loop);
    Pipe pipe;
    Reader reader{loop.get()};
    auto* api = loop->api();

    // The api calls and the counters are guarded by the loop's mutex. It is held from the first
    // event to close(), except while waitUntil gives it up.
    std::unique_lock hold(loop->mutex());
    auto* event = api->io_new(api, pipe.read, PA_IO_EVENT_INPUT, Reader::drain, &reader);
    for (int round = 1; round <= 3; ++round) {
        pipe.put();
        // Waiting off the loop thread releases the lock, so the loop can run the callback.
        ASSERT_TRUE(loop->waitUntil([&] { return reader.bytes == round; }, nullptr, in(10))) << "round " << round;
    }
    // Disabled, a ready descriptor is not reported; enabled again, it is.
    api->io_enable(event, PA_IO_EVENT_NULL);
    // This byte stays in the pipe while the event is disabled. Enabling the event must report it
    // although nothing new is written, which makes the fourth call and the fourth byte.
    pipe.put();
    api->io_enable(event, PA_IO_EVENT_INPUT);
    ASSERT_TRUE(loop->waitUntil([&] { return reader.bytes == 4; }, nullptr, in(10)));
    api->io_free(event);
    loop->close();
    hold.unlock();

    EXPECT_EQ(reader.calls, 4);
    EXPECT_EQ(reader.empty, 0) << "a callback ran for a descriptor with nothing to read";
    EXPECT_EQ(reader.thread, loopThread);
}

TEST(PulseAudioLoop, AWaitOnTheLoopThreadRunsTheLibraryEventsButNoOtherTask) {
    auto queue = ThreadQueue::create("loop.test");
    auto loop = PulseAudioLoop::create(queue);
    ASSERT_TRUE(loop);
    Pipe pipe;
    Reader reader{loop.get()};
    auto* api = loop->api();
    std::vector<std::string> order;
    std::promise<void> queuedRan;

    // sync puts the whole body on the loop's own thread, so waitUntil has to run the events itself
    // there instead of leaving them to another thread.
    queue->sync([&] {
        std::lock_guard hold(loop->mutex());
        auto* event = api->io_new(api, pipe.read, PA_IO_EVENT_INPUT, Reader::drain, &reader);
        // Queued behind the task that is running now. If the nested wait also ran queue tasks,
        // this entry would come before "nested wait done".
        queue->async([&] {
            order.emplace_back("queued task");
            queuedRan.set_value();
        });
        std::thread writer([&] { pipe.put(); });
        bool done = loop->waitUntil([&] { return reader.bytes == 1; }, nullptr, in(10));
        order.emplace_back(done ? "nested wait done" : "nested wait timed out");
        writer.join();
        // A wait whose `stop` holds ends at once, without waiting for its deadline.
        order.emplace_back(loop->waitUntil([] { return false; }, [] { return true; }, in(60)) ? "stop ignored"
                                                                                           : "stopped");
        api->io_free(event);
        loop->close();
    });
    // The queued task starts after the sync body has returned, so its entry must be awaited before
    // `order` is read.
    queuedRan.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"nested wait done", "stopped", "queued task"}));
}

// Timers and deferred events as libpulse uses them: one-shot timers that may be restarted or freed,
// deferred events that run on every pass until disabled, destroy callbacks once per freed event.
TEST(PulseAudioLoop, TimersFireOnceDeferredEventsRunUntilDisabledAndFreedEventsAreDestroyed) {
    // This loop is created without a queue, and its callbacks still run during the waits below.
    auto loop = PulseAudioLoop::create(nullptr);
    ASSERT_TRUE(loop);
    auto* api = loop->api();
    struct Seen {
        PulseAudioLoop* loop;
        int fired = 0;
        int neverFired = 0;
        int deferred = 0;
        int destroyed = 0;
    } seen{loop.get()};

    auto wallClockIn = [](long milliseconds) {
        timeval now{};
        ::gettimeofday(&now, nullptr);
        // Adds up in whole microseconds so that a carry or borrow between the two fields comes out
        // right: 10 s 990000 µs plus 20 ms is 11010000 µs, split into 11 s and 10000 µs.
        const long long at = now.tv_sec * 1000000LL + now.tv_usec + milliseconds * 1000LL;
        timeval due{};
        due.tv_sec = static_cast<time_t>(at / 1000000);
        due.tv_usec = static_cast<suseconds_t>(at % 1000000);
        return due;
    };
    auto onTime = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* s = static_cast<Seen*>(userdata);
        ++s->fired;
        s->loop->signal();
    };
    auto onNever = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        ++static_cast<Seen*>(userdata)->neverFired;
    };
    auto onDeferred = [](pa_mainloop_api* a, pa_defer_event* e, void* userdata) {
        auto* s = static_cast<Seen*>(userdata);
        // The second run disables the event from inside its own callback. A later pass that still
        // called it would push the count to 3 and fail the final check.
        if (++s->deferred == 2) a->defer_enable(e, 0);
        s->loop->signal();
    };
    auto onDestroyTime = [](pa_mainloop_api*, pa_time_event*, void* userdata) {
        ++static_cast<Seen*>(userdata)->destroyed;
    };
    auto onDestroyDefer = [](pa_mainloop_api*, pa_defer_event*, void* userdata) {
        ++static_cast<Seen*>(userdata)->destroyed;
    };

    std::unique_lock hold(loop->mutex());
    auto soon = wallClockIn(20);
    auto* timer = api->time_new(api, &soon, onTime, &seen);
    api->time_set_destroy(timer, onDestroyTime);
    auto later = wallClockIn(3600 * 1000);
    auto* freed = api->time_new(api, &later, onNever, &seen);
    api->time_set_destroy(freed, onDestroyTime);
    // Freed an hour before it is due: its callback must not run, but its destroy callback must.
    api->time_free(freed);
    auto* deferred = api->defer_new(api, onDeferred, &seen);
    api->defer_set_destroy(deferred, onDestroyDefer);

    // Waits for both kinds of event in one condition, since the order in which they finish is not
    // fixed.
    ASSERT_TRUE(loop->waitUntil([&] { return seen.fired == 1 && seen.deferred == 2; }, nullptr, in(10)));
    // Restarted in the past, the timer fires once more, at once.
    auto past = wallClockIn(-1000);
    api->time_restart(timer, &past);
    ASSERT_TRUE(loop->waitUntil([&] { return seen.fired == 2; }, nullptr, in(10)));
    api->time_free(timer);
    api->defer_free(deferred);
    loop->close();
    hold.unlock();

    EXPECT_EQ(seen.fired, 2);
    EXPECT_EQ(seen.neverFired, 0);
    EXPECT_EQ(seen.deferred, 2);
    // Three events were freed: the unfired timer, the restarted timer and the deferred event.
    EXPECT_EQ(seen.destroyed, 3);
}

TEST(PulseAudioLoop, AnEventFreedByAnEarlierCallbackOfTheSameRoundIsNotCalled) {
    auto loop = PulseAudioLoop::create(nullptr);
    ASSERT_TRUE(loop);
    auto* api = loop->api();
    Pipe first;
    Pipe second;
    Reader a{loop.get()};
    Reader b{loop.get()};

    std::unique_lock hold(loop->mutex());
    auto* eventA = api->io_new(api, first.read, PA_IO_EVENT_INPUT, Reader::drain, &a);
    auto* eventB = api->io_new(api, second.read, PA_IO_EVENT_INPUT, Reader::drain, &b);
    // Whichever runs first frees the other; both are ready in the same round.
    a.other = eventB;
    b.other = eventA;
    // Both pipes are written before the wait gives up the lock, so neither event gets a head
    // start.
    first.put();
    second.put();
    ASSERT_TRUE(loop->waitUntil([&] { return a.calls + b.calls >= 1; }, nullptr, in(10)));
    loop->close();
    hold.unlock();

    // Whichever callback ran has freed the other event, so a total of 2 would mean a call on a
    // freed event.
    EXPECT_EQ(a.calls + b.calls, 1);
}

}  // namespace
}  // namespace lumeno
