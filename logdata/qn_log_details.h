// The details threads: one per detail source (types 50 to 52), draining the
// detail ring of its type into log upload files every EventPollingInterval
// milliseconds and publishing in windows of 60 seconds. Started and stopped
// with the other log threads.
#pragma once

#include <cstdint>

void* qn_log_details_thread(void* source);

// The thread's clock: the wall time in seconds and its wait between polls,
// which a stop of the log threads ends at once. Tests move time by hand; set
// it only while no details thread runs.
struct DetailsClock {
    int64_t (*now_s)();
    void (*sleep_ms)(uint64_t ms);
};
extern DetailsClock g_details_clock;
