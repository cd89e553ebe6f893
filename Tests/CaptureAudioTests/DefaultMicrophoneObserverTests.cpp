#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "DefaultMicrophoneObserver.h"
#include "PulseAudioSystem.h"
#include "ThreadQueue.h"
#include "VirtualMicrophone.h"

using namespace lumeno;
using namespace lumeno::testing;

namespace {

// Counts `changed` calls and checks they run on the queue the observer was given.
class Calls {
public:
    explicit Calls(std::shared_ptr<ThreadQueue> queue) : queue_(std::move(queue)) {}

    std::function<void()> changed() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            if (!queue_->isCurrent()) ++offQueue_;
            arrived_.notify_all();
        };
    }

    // Waits until `count` calls arrived; a real server answers in milliseconds.
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
    }

    int count() {
        // Anything the observer already queued has run once the queue has run a later task.
        queue_->sync([] {});
        std::lock_guard lock(mutex_);
        return count_;
    }
    int offQueue() {
        std::lock_guard lock(mutex_);
        return offQueue_;
    }

private:
    std::shared_ptr<ThreadQueue> queue_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    int count_ = 0;
    int offQueue_ = 0;
};

// Each test runs on both sound servers.
class DefaultMicrophone : public ::testing::TestWithParam<SoundServer> {
protected:
    VirtualMicrophone rig{GetParam()};
    std::shared_ptr<ThreadQueue> queue = ThreadQueue::create("lumeno.audio");
    Calls calls{queue};

    std::unique_ptr<DefaultMicrophoneObserver> observe(Calls& into) {
        auto observer = DefaultMicrophoneObserver::create(queue, into.changed(), rig.server());
        EXPECT_TRUE(observer) << observer.error().localizedDescription();
        return observer ? std::move(observer).value() : nullptr;
    }
};

}  // namespace

TEST_P(DefaultMicrophone, EachChangeOfTheDefaultCallsOnceOnTheGivenQueue) {
    rig.add("vmic2");
    auto observer = observe(calls);
    ASSERT_TRUE(observer);
    EXPECT_TRUE(observer->observing());

    rig.setDefault("vmic2");
    ASSERT_TRUE(calls.waitFor(1));
    // Setting the same default again changes nothing; the next real change is call two, not three.
    rig.setDefault("vmic2");
    rig.setDefault("vmic");
    ASSERT_TRUE(calls.waitFor(2));
    // The default source going away (the speaker's monitor takes over) is a change too.
    rig.remove("vmic");
    ASSERT_TRUE(calls.waitFor(3));
    EXPECT_EQ(calls.count(), 3);
    EXPECT_EQ(calls.offQueue(), 0);
    queue->sync([&] { observer->stop(); });
}

TEST_P(DefaultMicrophone, StopIsIdempotentAndEndsTheCalls) {
    rig.add("vmic2");
    auto observer = observe(calls);
    ASSERT_TRUE(observer);
    Calls witnessCalls{queue};
    auto witness = observe(witnessCalls);
    ASSERT_TRUE(witness);

    queue->sync([&] {
        observer->stop();
        observer->stop();
    });
    EXPECT_FALSE(observer->observing());

    // The witness sees the change; the stopped observer stays silent.
    rig.setDefault("vmic2");
    ASSERT_TRUE(witnessCalls.waitFor(1));
    EXPECT_EQ(calls.count(), 0);
    queue->sync([&] { witness->stop(); });
    observer.reset();  // releasing a stopped observer does nothing more
}

TEST_P(DefaultMicrophone, ACallAlreadyQueuedWhenStoppedDoesNotRun) {
    auto observer = observe(calls);
    ASSERT_TRUE(observer);
    rig.add("vmic2");
    // The queue is busy in a task that stops the observer once the changes have been queued behind it.
    std::mutex gate;
    std::unique_lock hold(gate);
    queue->async([&] {
        std::lock_guard wait(gate);
        observer->stop();
    });
    // Whatever fails below, the task lets go of the locals it borrowed before they go.
    struct Release {
        std::unique_lock<std::mutex>& hold;
        ThreadQueue& queue;
        ~Release() {
            if (hold.owns_lock()) hold.unlock();
            queue.sync([] {});
        }
    } release{hold, *queue};
    rig.setDefault("vmic2");
    rig.setDefault("vmic");
    // A second observer on its own queue proves both changes reached clients.
    auto witnessQueue = ThreadQueue::create("witness");
    Calls witnessCalls{witnessQueue};
    auto witness = DefaultMicrophoneObserver::create(witnessQueue, witnessCalls.changed(), rig.server());
    ASSERT_TRUE(witness);
    // On a busy machine the witness has been seen to hear nothing of a change made right after the
    // two quick ones (PipeWire): the change goes from whatever the server names now, and is made
    // again while nothing came.
    bool witnessed = false;
    for (int attempt = 0; attempt < 3 && !witnessed; ++attempt) {
        rig.setDefault(rig.defaultSource() == "vmic2" ? "vmic" : "vmic2");
        witnessed = witnessCalls.waitFor(1);
    }
    ASSERT_TRUE(witnessed);
    hold.unlock();
    EXPECT_EQ(calls.count(), 0);
    witnessQueue->sync([&] { (*witness)->stop(); });
}

INSTANTIATE_TEST_SUITE_P(OnEachServer, DefaultMicrophone, ::testing::ValuesIn(soundServers),
                         [](const auto& server) { return soundServerName(server.param); });

TEST(DefaultMicrophoneOnPipeWire, TheGapWhileTheSessionManagerPicksIsNoChange) {
    VirtualMicrophone rig(SoundServer::pipeWire);
    rig.add("vmic2");
    auto queue = ThreadQueue::create("lumeno.audio");
    Calls calls{queue};
    auto observer = DefaultMicrophoneObserver::create(queue, calls.changed(), rig.server());
    ASSERT_TRUE(observer);

    // With WirePlumber stopped, the server names a placeholder once the default goes away.
    auto waitForDefault = [&](const std::function<bool(const std::string&)>& wanted) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (wanted(rig.defaultSource())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    rig.stopPolicy();
    rig.remove("vmic");
    ASSERT_TRUE(waitForDefault([](const std::string& name) { return name == "@DEFAULT_SOURCE@"; }));
    rig.startPolicy();
    // The one microphone left is its only choice.
    ASSERT_TRUE(waitForDefault([](const std::string& name) { return name == "vmic2"; }));
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(calls.count(), 1) << "the placeholder is no change";

    rig.add("vmic3");
    rig.setDefault("vmic3");
    ASSERT_TRUE(calls.waitFor(2));
    EXPECT_EQ(calls.count(), 2);
    queue->sync([&] { (*observer)->stop(); });
}

TEST(DefaultMicrophoneWithoutServer, RegistrationFailureIsTheObserveError) {
    auto queue = ThreadQueue::create("lumeno.audio");
    PulseAudioSystem system("unix:/nonexistent/lumeno/native");
    auto observer = system.observeDefaultInput(queue, [] {});
    ASSERT_FALSE(observer);
    EXPECT_EQ(observer.error().domain(), MicrophoneDeviceAccess::statusDomain);
    EXPECT_NE(observer.error().code(), 0);
    EXPECT_EQ(observer.error().localizedDescription(),
              "Could not observe the system's microphone changes (" + std::to_string(observer.error().code()) + ").");
}
