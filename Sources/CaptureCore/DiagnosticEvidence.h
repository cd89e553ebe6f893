#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "Error.h"

namespace lumeno {

using Fields = std::map<std::string, std::string>;

// Turns errors into diagnostic evidence and makes field maps safe to store and upload.
namespace DiagnosticEvidence {

// A copy of `error` whose user info gains "stage" and `fields`, never overwriting a key it has.
Error audioError(const Error& error, const std::string& stage, const Fields& fields = {});

}  // namespace DiagnosticEvidence

}  // namespace lumeno
