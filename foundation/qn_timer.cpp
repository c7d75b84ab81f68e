#include "foundation/qn_timer.h"

#include <ctime>

namespace {

uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

uint64_t Timer::now() {
    static const uint64_t origin = monotonic_us();
    return monotonic_us() - origin;
}
