#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Clock.h"
#include "SerialQueue.h"

namespace lumeno::testing {

// One virtual clock shared by many queues. Nothing runs until the test calls `advance` or
// `runUntilIdle`; then every task that falls due runs on the calling thread, in time order, with
// ties in submission order, including tasks that tasks schedule.
class SimulatedTime final : public Clock, public std::enable_shared_from_this<SimulatedTime> {
public:
    static std::shared_ptr<SimulatedTime> create(double uptime = 1000.0, double wallClock = 1'800'000'000.0);

    double uptime() const override;
    double now() const override;

    SerialQueueRef makeQueue(std::string label);

    // Moves the clock forward by `seconds`, running everything due on the way.
    void advance(double seconds);
    // Runs everything due now, without moving the clock.
    void runUntilIdle();
    // Moves the wall clock alone, as a user or NTP would; uptime stays.
    void shiftWallClock(double seconds);

    std::size_t pendingTasks() const;
    double elapsed() const;

private:
    friend class SimulatedQueue;
    struct Task {
        double due;
        std::uint64_t sequence;
        WorkItemRef item;
        std::function<void()> run;
        double interval;
        const void* queue;
        bool operator<(const Task& other) const {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };

    SimulatedTime(double uptime, double wallClock);
    void post(const void* queue, double delay, WorkItemRef item, std::function<void()> run, double interval);
    bool runNext(double limit);

    mutable std::mutex mutex_;
    std::multiset<Task> tasks_;
    std::uint64_t sequence_ = 0;
    double elapsed_ = 0;
    double uptimeBase_;
    double wallBase_;
    const void* current_ = nullptr;
};

}  // namespace lumeno::testing
