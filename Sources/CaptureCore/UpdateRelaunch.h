#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Result.h"
#include "SerialQueue.h"
#include "Uuid.h"

namespace lumeno {

// Hands over to an installed update: drain the capture, release the lease, launch the new instance,
// each under its own limit and all under an overall one; then either finishes or fails cleanly.
// Lives on the main queue: `start`, `cancel` and every callback run there.
class UpdateRelaunch : public std::enable_shared_from_this<UpdateRelaunch> {
public:
    enum class State { idle, draining, releasing, launching, completed, failed };

    using Completion = std::function<void(Status)>;
    using Abandon = std::function<void()>;
    // Starts asynchronous work, calls the completion exactly once from any thread, and returns an
    // action that stops caring about the work and undoes what it can.
    using Operation = std::function<Abandon(Completion)>;

    struct Operations {
        Operation drain;
        Operation release;
        Operation launch;
    };

    using Changed = std::function<void(State, const std::optional<std::string>& message)>;
    using Finished = std::function<void(bool success)>;

    // Limits are seconds, each and the overall one greater than 0; anything else is a programming
    // error (std::invalid_argument).
    static std::shared_ptr<UpdateRelaunch> create(SerialQueueRef mainQueue, Operations operations,
                                                  std::array<double, 3> limits, double overallLimit, Changed changed,
                                                  Finished finished);

    static const char* rawValue(State state);

    State state() const { return state_; }
    bool running() const;

    // False, changing nothing, while running or after completion.
    bool start();
    // Fails the run in progress with `message`; nothing otherwise.
    void cancel(const std::string& message);

private:
    UpdateRelaunch(SerialQueueRef mainQueue, Operations operations, std::array<double, 3> limits, double overallLimit,
                   Changed changed, Finished finished);

    void advance(std::size_t step, const Uuid& ticket);
    void fail(const std::string& message);

    SerialQueueRef mainQueue_;
    State state_ = State::idle;
    std::array<Operation, 3> operations_;
    std::array<double, 3> limits_;
    double overallLimit_;
    Changed changed_;
    Finished finished_;
    Uuid generation_;
    WorkItemRef stepTimer_;
    WorkItemRef overallTimer_;
    Abandon abandon_;
};

}  // namespace lumeno
