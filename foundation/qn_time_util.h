// Time conversions, texts, alignment and the one sleep of every waiting loop.
// Stand-in until qn_time_util lands.
#pragma once

#include <cstdint>

void qn_sleep_ms(uint64_t ms);
