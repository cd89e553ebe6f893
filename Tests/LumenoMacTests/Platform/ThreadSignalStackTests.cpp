// A stack overflow is reported only when the crash handler has an alternate stack to run on, and
// each thread has its own: every thread the application starts gets one.

#include <gtest/gtest.h>

#include <signal.h>

#include "Platform/NetworkThread.h"
#include "ThreadQueue.h"

namespace lumeno {
namespace {

bool hasAlternateStack() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size > 0;
}

TEST(ThreadSignalStack, TheNetworkThreadAndQueuesHaveOne) {
    bool network = false;
    NetworkThread::create("lumeno.test-network")->run([&network] { network = hasAlternateStack(); });
    EXPECT_TRUE(network);

    bool queue = false;
    ThreadQueue::create("lumeno.audio")->sync([&queue] { queue = hasAlternateStack(); });
    EXPECT_TRUE(queue);
}

}  // namespace
}  // namespace lumeno
