/*
 * Sends each log line to one destination: the installed sink if there is one, otherwise syslog.
 * One mutex guards the sink, which write and setSink share.
 */
#include "Log.h"

#include <syslog.h>

#include <mutex>

#include "BuildSettings.h"

namespace lumeno::Log {

namespace {
std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}
Sink& currentSink() {
    static Sink sink;
    return sink;
}
}  // namespace

void write(Level level, const std::string& category, const std::string& message) {
    {
        // The sink runs while this lock is held, so it must not call write or setSink itself.
        std::lock_guard lock(sinkMutex());
        if (currentSink()) {
            currentSink()(level, category, message);
            return;
        }
    }
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog(build::applicationIdentifier, LOG_PID, LOG_USER); });
    int priority = level == Level::error ? LOG_ERR : level == Level::info ? LOG_INFO : LOG_DEBUG;
    ::syslog(priority, "[%s] %s", category.c_str(), message.c_str());
}

void setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

}  // namespace lumeno::Log
