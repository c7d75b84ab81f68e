// Stand-in until qn_time_lin lands.
#include "foundation/qn_time_lin.h"

#include <ctime>

uint64_t qni_time_monotonic_100ns() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return static_cast<uint64_t>(time(nullptr)) * 10000000u;
    return static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

uint64_t qni_time_monotonic_ms() { return qni_time_monotonic_100ns() / 10000u; }
