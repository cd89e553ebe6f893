#pragma once

#include <functional>
#include <string>

// The system log (syslog, so journald on a desktop) under the application identifier, with a
// category per subsystem ("capture", "diagnostics").
namespace lumeno::Log {

enum class Level { debug, info, error };

void write(Level level, const std::string& category, const std::string& message);
inline void info(const std::string& category, const std::string& message) { write(Level::info, category, message); }
inline void error(const std::string& category, const std::string& message) { write(Level::error, category, message); }

// Tests capture log lines here instead of the system log; an empty function restores it.
using Sink = std::function<void(Level, const std::string& category, const std::string& message)>;
void setSink(Sink sink);

}  // namespace lumeno::Log
