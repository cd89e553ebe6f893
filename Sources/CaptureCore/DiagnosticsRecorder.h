#pragma once

#include <map>
#include <string>

namespace lumeno {

// Where every part of the application records diagnostic events. Callable from any thread and
// never fails towards the caller; the application's implementation writes the journal.
class DiagnosticsRecorder {
public:
    virtual ~DiagnosticsRecorder() = default;
    virtual void record(const std::string& name, const std::map<std::string, std::string>& fields = {}) = 0;
};

}  // namespace lumeno
