// The client's clock and repeating timers, behind one seam so tests can run hours of policy in an
// instant. The real ones are the default.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds of a monotonic counter (the tick count's place).
    virtual int64_t TickMs() = 0;
    // Seconds since 1970.
    virtual time_t Now() = 0;
    // Starts a repeating timer; returns its id (never 0), 0 when it could not be started.
    virtual int StartTimer(int64_t periodMs, std::function<void()> onTick) = 0;
    virtual void KillTimer(int id) = 0;
};

Clock& TheClock();
// Installs a clock (tests); null restores the real one.
void SetClock(Clock* clock);
