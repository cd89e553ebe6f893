#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumeno::testing {

// Collects the values a completion is called with, from any thread, and lets a test wait for them.
// Completions that arrive after the test has gone are dropped safely.
template <typename T>
class Outcomes {
public:
    std::function<void(T)> callback() {
        auto state = state_;
        return [state](T value) {
            std::lock_guard lock(state->mutex);
            state->values.push_back(std::move(value));
            state->changed.notify_all();
        };
    }

    // True when at least `count` values arrived within `seconds`.
    bool waitFor(std::size_t count, double seconds = 20) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                        [&] { return state_->values.size() >= count; });
    }

    std::vector<T> values() const {
        std::lock_guard lock(state_->mutex);
        return state_->values;
    }
    T at(std::size_t index) const {
        std::lock_guard lock(state_->mutex);
        return state_->values.at(index);
    }
    std::size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->values.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<T> values;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumeno::testing
