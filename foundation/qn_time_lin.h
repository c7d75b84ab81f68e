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
