/*
 * Holds either a value or an Error in a variant, with the index telling which. Callers check ok()
 * first, because reading the side that is not held throws std::bad_variant_access.
 */
#pragma once

#include <utility>
#include <variant>

#include "Error.h"

namespace lumeno {

// A value or the error that stopped it.
template <typename T>
class [[nodiscard]] Result {
public:
    // Neither constructor is explicit, so a function can return a plain value or an Error
    // directly.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    // Lets a move-only value be moved out of a temporary or std::move'd Result.
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Error> state_;
};

// Success with nothing to return.
struct Ok {
    bool operator==(const Ok&) const = default;
};
using Status = Result<Ok>;

}  // namespace lumeno
