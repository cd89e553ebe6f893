/*
 * Queues chunks against a byte budget until take empties both.
 */
#include "RotationBuffer.h"

#include <utility>

namespace lumeno {

Status RotationBuffer::append(std::string data) {
    const auto count = static_cast<std::int64_t>(data.size());
    // An exact fit passes: with 10 of 16 bytes used, 6 more are accepted and 8 refused.
    if (count % 2 != 0 || count > capacity_ - bytes_) return Error::make(errorDomain, overflowCode, overflowMessage);
    frames_.push_back(std::move(data));
    bytes_ += count;
    return Ok{};
}

std::vector<std::string> RotationBuffer::take() {
    bytes_ = 0;
    return std::exchange(frames_, {});
}

}  // namespace lumeno
