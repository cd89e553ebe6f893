/*
 * Runs the three steps of an update handover one after another, as a state machine on the main
 * queue. `start` opens a run and `advance` enters each step; a step's completion hops back to the
 * queue and leads to the next `advance` or to `fail`. Timers, completions and cancellation can all
 * race to end a step, so callbacks carry the run's `generation_` value and act only if it still
 * matches. `fail` replaces that value, which turns everything still pending from the old run into
 * a no-op.
 */
#include "UpdateRelaunch.h"

#include <stdexcept>

namespace lumeno {

namespace {

// Indexed by step number, in the same order as `operations_` and `limits_`; reordering one means
// reordering all three.
constexpr UpdateRelaunch::State stepStates[] = {UpdateRelaunch::State::draining, UpdateRelaunch::State::releasing,
                                                UpdateRelaunch::State::launching};

}  // namespace

std::shared_ptr<UpdateRelaunch> UpdateRelaunch::create(SerialQueueRef mainQueue, Operations operations,
                                                       std::array<double, 3> limits, double overallLimit,
                                                       Changed changed, Finished finished) {
    for (double limit : limits) {
        // Written as a negated comparison so that NaN is rejected too; `limit <= 0` would let it
        // through.
        if (!(limit > 0)) throw std::invalid_argument("UpdateRelaunch: every step limit must be greater than 0");
    }
    if (!(overallLimit > 0)) throw std::invalid_argument("UpdateRelaunch: the overall limit must be greater than 0");
    if (!mainQueue || !operations.drain || !operations.release || !operations.launch) {
        throw std::invalid_argument("UpdateRelaunch: a queue and three operations are required");
    }
    // The constructor is private, so `std::make_shared` cannot reach it. Shared ownership is
    // required because `start` and `advance` call `shared_from_this`.
    return std::shared_ptr<UpdateRelaunch>(new UpdateRelaunch(std::move(mainQueue), std::move(operations), limits,
                                                              overallLimit, std::move(changed), std::move(finished)));
}

UpdateRelaunch::UpdateRelaunch(SerialQueueRef mainQueue, Operations operations, std::array<double, 3> limits,
                               double overallLimit, Changed changed, Finished finished)
    : mainQueue_(std::move(mainQueue)),
      operations_{std::move(operations.drain), std::move(operations.release), std::move(operations.launch)},
      limits_(limits),
      overallLimit_(overallLimit),
      changed_(std::move(changed)),
      finished_(std::move(finished)),
      generation_(Uuid::random()) {}

const char* UpdateRelaunch::rawValue(State state) {
    switch (state) {
        case State::idle: return "idle";
        case State::draining: return "draining";
        case State::releasing: return "releasing";
        case State::launching: return "launching";
        case State::completed: return "completed";
        case State::failed: return "failed";
    }
    // Reached only by a value outside the enumeration.
    return "idle";
}

bool UpdateRelaunch::running() const {
    return state_ == State::draining || state_ == State::releasing || state_ == State::launching;
}

bool UpdateRelaunch::start() {
    // A failed run may be started again; a completed one may not.
    if (running() || state_ == State::completed) return false;
    generation_ = Uuid::random();
    Uuid ticket = generation_;
    std::weak_ptr<UpdateRelaunch> weak = shared_from_this();
    // Armed before the first step, because `advance` can fail the run before it returns and `fail`
    // must find this timer to cancel it. The weak pointer keeps a pending timer from prolonging
    // the object's life.
    overallTimer_ = mainQueue_->asyncAfter(overallLimit_, [weak, ticket] {
        auto self = weak.lock();
        if (!self || !(self->generation_ == ticket) || !self->running()) return;
        self->fail(std::string("Update restart timed out during ") + rawValue(self->state_));
    });
    advance(0, ticket);
    return true;
}

void UpdateRelaunch::cancel(const std::string& message) {
    if (running()) fail(message);
}

// Enters step 0, 1 or 2, or completes the run when `step` is 3. The previous step's timer and
// abandon action are dropped first, since that step has succeeded and must not be undone by a
// later failure.
void UpdateRelaunch::advance(std::size_t step, const Uuid& ticket) {
    if (stepTimer_) stepTimer_->cancel();
    stepTimer_.reset();
    abandon_ = nullptr;
    if (step == operations_.size()) {
        if (overallTimer_) overallTimer_->cancel();
        overallTimer_.reset();
        state_ = State::completed;
        if (changed_) changed_(state_, std::nullopt);
        if (finished_) finished_(true);
        return;
    }
    State stepState = stepStates[step];
    state_ = stepState;
    if (changed_) changed_(state_, std::nullopt);
    // The callback may have cancelled the run.
    if (!(generation_ == ticket) || state_ != stepState) return;

    std::weak_ptr<UpdateRelaunch> weak = shared_from_this();
    stepTimer_ = mainQueue_->asyncAfter(limits_[step], [weak, ticket, stepState] {
        auto self = weak.lock();
        // The generation stays the same throughout a run, so the state is compared as well: a
        // timer left from draining must not fail a run that is already releasing.
        if (!self || !(self->generation_ == ticket) || self->state_ != stepState) return;
        self->fail(std::string("Update restart timed out during ") + rawValue(stepState));
    });
    SerialQueueRef queue = mainQueue_;
    Abandon abandon = operations_[step]([weak, queue, ticket, step, stepState](Status result) {
        queue->async([weak, ticket, step, stepState, result = std::move(result)] {
            auto self = weak.lock();
            // Drops a completion that comes after a timeout or cancel, and also a repeated one:
            // after draining succeeds the state is `releasing`, so a second drain result stops
            // here.
            if (!self || !(self->generation_ == ticket) || self->state_ != stepState) return;
            if (!result.ok()) {
                self->fail(std::string("Update restart failed during ") + rawValue(stepState) + ": " +
                           result.error().localizedDescription());
                return;
            }
            self->advance(step + 1, ticket);
        });
    });
    // Completions only ever hop, so the run is still this step's unless the operation cancelled it.
    if (generation_ == ticket && state_ == stepState) {
        abandon_ = std::move(abandon);
    } else if (abandon) {
        // The operation cancelled the run before returning its abandon action, so `fail` had
        // nothing to call. It is called here instead, and the started work is still given up.
        abandon();
    }
}

void UpdateRelaunch::fail(const std::string& message) {
    // Done first, so completions and timers already queued for this run no longer match.
    generation_ = Uuid::random();
    if (stepTimer_) stepTimer_->cancel();
    if (overallTimer_) overallTimer_->cancel();
    stepTimer_.reset();
    overallTimer_.reset();
    // Moved out before the call, so the action runs at most once even if it re-enters this object.
    // The state is already `failed` by then, which makes a nested `cancel` do nothing.
    Abandon abandon = std::move(abandon_);
    abandon_ = nullptr;
    state_ = State::failed;
    if (abandon) abandon();
    if (changed_) changed_(state_, message);
    if (finished_) finished_(false);
}

}  // namespace lumeno
