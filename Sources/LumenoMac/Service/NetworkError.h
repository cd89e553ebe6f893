#pragma once

#include <cstdint>
#include <string>

#include "Error.h"

namespace lumeno::URLError {
// A body longer than the request allows.
inline constexpr std::int64_t dataLengthExceedsMaximum = -1103;
}  // namespace lumeno::URLError

namespace lumeno::NetworkError {

// A URL-loading error with the usual text for `code`; `reason`, when given, is the transport's own
// explanation and goes under the failure-reason key.
Error url(std::int64_t code, const std::string& reason = {});
// A POSIX error with the system's text for `errnoValue`.
Error posix(int errnoValue, const std::string& reason = {});
// The URL-loading "cancelled" error.
Error cancelled();

}  // namespace lumeno::NetworkError
