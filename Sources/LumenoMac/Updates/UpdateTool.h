#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Result.h"

namespace lumeno::UpdateTool {

// Runs an external tool to completion, with standard output and error on one pipe. A watchdog
// kills the tool (and everything it started in its process group) with SIGKILL once `limit`
// seconds have passed. Exit status 0 succeeds; any other fails with domain "LumenoUpdate", the
// status as code and the last non-empty output line as message ("Verification failed" when there
// is none or it is not UTF-8). A tool that cannot be started fails with its POSIX error.
// The tool gets a fixed environment (PATH=/usr/bin:/bin, LC_ALL=C) and no standard input.
Status run(const std::string& tool, const std::vector<std::string>& arguments, double limit);

// Runs a tool like `run`, but counts its standard output instead of keeping it: bytes, or line feeds
// when `lines`. Once the count passes `maximum` the tool is stopped and the count returned is above
// `maximum`. A failure takes its message from standard error.
Result<std::uint64_t> count(const std::string& tool, const std::vector<std::string>& arguments, double limit,
                            std::uint64_t maximum, bool lines);

// The message `run` takes from a tool's output.
std::string lastLine(const std::string& output);

}  // namespace lumeno::UpdateTool
