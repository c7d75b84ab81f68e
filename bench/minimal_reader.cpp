// The minimal reader as a program, run beside the agent by whole_agent.sh:
// one collection (bench/minimal_reader.h) at every multiple of the period on
// the wall clock, as the agent's collect ticks fall, until it is stopped.
//   minimal_reader [period seconds, 20]
#include <time.h>

#include <cstdlib>

#include "bench/minimal_reader.h"

int main(int argc, char** argv) {
    const long period = argc > 1 && atol(argv[1]) > 0 ? atol(argv[1]) : 20;
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const timespec next{(now.tv_sec / period + 1) * period, 0};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        minimal_reader::collect();
    }
}
