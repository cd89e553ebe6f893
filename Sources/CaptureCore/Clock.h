#pragma once

namespace lumeno {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds of monotonic system uptime.
    virtual double uptime() const = 0;
    // Wall-clock seconds since 1970.
    virtual double now() const = 0;
};

class SystemClock final : public Clock {
public:
    double uptime() const override;
    double now() const override;

    static SystemClock& shared();
};

}  // namespace lumeno
