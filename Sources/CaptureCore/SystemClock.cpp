/*
 * Reads POSIX clocks as seconds in a double: uptime is monotonic and suits intervals, while now is
 * wall-clock time and can jump.
 */
#include <ctime>

#include "Clock.h"

namespace lumeno {

namespace {
double read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

double SystemClock::uptime() const { return read(CLOCK_MONOTONIC); }
double SystemClock::now() const { return read(CLOCK_REALTIME); }

SystemClock& SystemClock::shared() {
    static SystemClock clock;
    return clock;
}

}  // namespace lumeno
