// Clock readings of the agent: the wall clock as 100 ns units since 1601 and
// the monotonic clock in 100 ns, ms or s. Used by every timer, schedule and
// snapshot stamp; safe from any thread.
#pragma once

#include <cstdint>

// 100 ns units between 1601-01-01 and 1970-01-01 (11644473600 s).
inline constexpr uint64_t kWinEpochOffset100ns = 116444736000000000ULL;

uint64_t qn_time_since_win_epoch_100ns();
uint64_t qni_time_monotonic_100ns();
uint64_t qni_time_monotonic_ms();
uint64_t qni_time_monotonic_sec();
uint64_t qn_time_systime_ms();
// The platform keeps no such count for the agent: always 0.
uint64_t qn_system_uptime_ms();

// One reading of both clocks: the wall clock in ns since 1970 and the
// monotonic clock in ns. Aligned wake-ups compute from one reading, so the two
// clocks' sub-millisecond parts stay paired.
struct QnClockReading {
    uint64_t wall_ns;
    uint64_t monotonic_ns;
};
QnClockReading qn_time_read_clocks();
// Sleeps until the monotonic clock reads ms: an absolute time, so a late start
// or an interrupting signal never moves the wake-up.
void qn_sleep_until_monotonic_ms(uint64_t ms);
