#pragma once

// Stand-in for the evidence texts until they land in CaptureCore; removed then.
#include <map>
#include <string>

#include "Error.h"

namespace lumeno::DiagnosticEvidence {
std::string summary(const Error& error);
std::string details(const Error& error);
std::map<std::string, std::string> failure(const Error& error);
}  // namespace lumeno::DiagnosticEvidence
