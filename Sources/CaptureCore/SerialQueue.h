#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace lumeno {

// A scheduled task that can be cancelled before (or between, for a timer) its runs.
class WorkItem {
public:
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

using WorkItemRef = std::shared_ptr<WorkItem>;

// Tasks run one at a time, in submission order for tasks due at the same time.
class SerialQueue {
public:
    virtual ~SerialQueue() = default;

    virtual const std::string& label() const = 0;
    virtual void async(std::function<void()> task) = 0;
    virtual WorkItemRef asyncAfter(double seconds, std::function<void()> task) = 0;
    // First run after `interval` seconds, then every `interval` seconds until cancelled.
    virtual WorkItemRef repeating(double interval, std::function<void()> task) = 0;
    // True when called from a task of this queue.
    virtual bool isCurrent() const = 0;
};

using SerialQueueRef = std::shared_ptr<SerialQueue>;

}  // namespace lumeno
