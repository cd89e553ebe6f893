#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ThreadQueue.h"

using lumeno::ThreadQueue;

TEST(ThreadQueue, RunsTasksInOrderOnItsOwnThread) {
    auto queue = ThreadQueue::create("lumeno.test");
    std::vector<int> order;
    bool onQueue = false;
    for (int i = 0; i < 100; ++i) queue->async([&, i] { order.push_back(i); });
    queue->sync([&] { onQueue = queue->isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue->isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadQueue, DelayedAndRepeatingWorkCanBeCancelled) {
    auto queue = ThreadQueue::create("lumeno.test");
    std::atomic<int> cancelledRuns{0};
    auto item = queue->asyncAfter(0.05, [&] { ++cancelledRuns; });
    item->cancel();

    std::promise<void> ticked;
    std::atomic<int> ticks{0};
    auto timer = queue->repeating(0.001, [&] {
        if (++ticks == 3) ticked.set_value();
    });
    ticked.get_future().wait();
    // Cancelled on the queue, so no tick is half-way; one may have slipped in after the third on a busy
    // machine, but none may follow the cancel.
    std::promise<int> cancelled;
    queue->async([&] {
        timer->cancel();
        cancelled.set_value(ticks.load());
    });
    const int ticksAtCancel = cancelled.get_future().get();
    // Wait past the cancelled one-shot's due time on the queue's own timer, not with a sleep.
    std::promise<void> later;
    queue->asyncAfter(0.06, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_EQ(cancelledRuns.load(), 0);
    EXPECT_GE(ticksAtCancel, 3);
    EXPECT_EQ(ticks.load(), ticksAtCancel);
}

TEST(ThreadQueue, MayBeReleasedFromItsOwnTask) {
    auto queue = ThreadQueue::create("lumeno.test");
    std::promise<void> done;
    auto* raw = queue.get();
    raw->async([q = std::move(queue), &done]() mutable {
        q.reset();
        done.set_value();
    });
    done.get_future().wait();
}

// What a task holds is released with no lock of the queue held: its teardown may wait for another
// thread that is queueing work here at that moment, as a live session's teardown waits for its audio
// thread. Were the queue locked, that thread could never finish.
TEST(ThreadQueue, ReleasesWhatATaskHoldsWithoutHoldingTheQueue) {
    auto queue = ThreadQueue::create("lumeno.test");
    std::promise<bool> otherPosted;
    struct WaitsForAnotherPoster {
        std::shared_ptr<ThreadQueue> queue;
        std::promise<bool>* posted;
        ~WaitsForAnotherPoster() {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            std::thread([q = queue, done] {
                q->async([] {});
                done->set_value();
            }).detach();
            posted->set_value(finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        }
    };
    std::shared_ptr<WaitsForAnotherPoster> holder(new WaitsForAnotherPoster{queue, &otherPosted});
    queue->async([holder = std::move(holder)] {});
    EXPECT_TRUE(otherPosted.get_future().get());
    queue->sync([] {});
}
