// Clock readings of the agent: monotonic time for timers and schedules.
// Used by the collection thread, the executor's timer and every waiting loop.
// Stand-in until qn_time_lin lands.
#pragma once

#include <cstdint>

uint64_t qni_time_monotonic_100ns();
uint64_t qni_time_monotonic_ms();
