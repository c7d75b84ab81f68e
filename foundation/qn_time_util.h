// Time conversions, texts, alignment and the one sleep every waiting loop uses.
#pragma once

#include <cstdint>

void qn_sleep_ms(uint64_t ms);
