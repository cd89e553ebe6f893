#pragma once

#include <thread>

#include "SerialQueue.h"

namespace boost::asio {
class io_context;
}

namespace lumeno {

// One thread running an Asio event loop. Destroying the queue drops tasks that have not run yet.
class ThreadQueue final : public SerialQueue {
public:
    static std::shared_ptr<ThreadQueue> create(std::string label);
    ~ThreadQueue() override;

    const std::string& label() const override { return label_; }
    void async(std::function<void()> task) override;
    WorkItemRef asyncAfter(double seconds, std::function<void()> task) override;
    WorkItemRef repeating(double interval, std::function<void()> task) override;
    bool isCurrent() const override;

    // Runs `task` on the queue and waits for it. Must not be called from the queue itself.
    void sync(const std::function<void()>& task);

    // The queue's event loop: sockets and timers made on it complete as tasks of this queue, so that
    // a socket and the work that feeds it share one thread and hand nothing across threads.
    boost::asio::io_context& context();

private:
    struct State;
    explicit ThreadQueue(std::string label);

    std::string label_;
    // Shared with the thread, so a queue released from one of its own tasks stays sound.
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace lumeno
