#include "foundation/qn_time_lin.h"

#include <cerrno>
#include <ctime>

#include "foundation/qn_logging.h"

#ifndef CLOCK_HIGHRES
#define CLOCK_HIGHRES CLOCK_MONOTONIC
#endif

uint64_t qn_time_since_win_epoch_100ns() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    if (ts.tv_sec == 0 && ts.tv_nsec == 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100 +
           kWinEpochOffset100ns;
}

uint64_t qni_time_monotonic_100ns() {
    timespec ts{};
    if (clock_gettime(CLOCK_HIGHRES, &ts) != 0) {
        qn_log(2, 0, "clock_gettime(), %d", errno);
        return static_cast<uint64_t>(time(nullptr)) * 10000000ULL;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

uint64_t qni_time_monotonic_ms() { return qni_time_monotonic_100ns() / 10000; }

uint64_t qni_time_monotonic_sec() { return qni_time_monotonic_100ns() / 10000000; }

uint64_t qn_time_systime_ms() { return qn_time_since_win_epoch_100ns() / 10000; }

uint64_t qn_system_uptime_ms() { return 0; }

namespace {

uint64_t nanoseconds(const timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

QnClockReading qn_time_read_clocks() {
    // The wall clock first: a delay between the two readings then makes a
    // deadline computed from them late, never early.
    timespec wall{};
    timespec mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    if (clock_gettime(CLOCK_HIGHRES, &mono) != 0) qn_log(2, 0, "clock_gettime(), %d", errno);
    return {nanoseconds(wall), nanoseconds(mono)};
}

void qn_sleep_until_monotonic_ms(uint64_t ms) {
    const timespec at{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (clock_nanosleep(CLOCK_HIGHRES, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}
