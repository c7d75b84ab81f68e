// A microsecond deadline timer on a process-wide monotonic clock that starts
// at 0 with its first reading. Kept with the foundation; nothing uses it yet.
#pragma once

#include <cstdint>

class Timer {
public:
    explicit Timer(uint64_t period_us) : period_(period_us), deadline_(now() + period_us) {}
    bool has_elapsed() const { return now() >= deadline_; }
    void reset() { deadline_ = now() + period_; }
    static uint64_t now();

private:
    uint64_t period_;
    uint64_t deadline_;
};
