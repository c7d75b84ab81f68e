// Time conversions, UTC time texts, aligned wake-ups and the one sleep of the
// agent. Snapshots, reports, data-directory names and every waiting loop use
// these; all are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "foundation/qn_time_lin.h"

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t qn_time_days_from_civil(int64_t year, int64_t month, int64_t day);
// Broken-down UTC time to Unix seconds, taking out-of-range months, days,
// hours, minutes and seconds as timegm does, without the process time zone.
int64_t qn_time_utc_seconds(const tm& fields);

// A Unix timeval as a 1601 stamp (100 ns units).
uint64_t qn_time_convert_to_win_epoch_100ns(timeval tv);
// A monotonic 100 ns stamp as the 1601 stamp of that moment (0 for 0).
uint64_t qn_time_convert_to_win_epoch_100ns(uint64_t monotonic_100ns);
double qn_time_convert_to_unix_epoch_sec(uint64_t monotonic_100ns);
uint64_t qni_time_diff_us(uint64_t monotonic_100ns);
double qn_convert_windows_100ns_to_unix_sec(uint64_t stamp);
int64_t qn_time_to_seconds_since_epoch(const char* text, const char* format);

void qn_time_to_string(uint64_t stamp, char* buffer, size_t size);
char* qn_time_fname_string(char* buffer, size_t size);
char* qn_time_system_file_string(char* buffer, size_t size);

// Milliseconds from wall_ms (since 1601) to the next multiple of interval_ms,
// 1 to interval_ms; the arithmetic of qn_time_aligned_tick.
uint64_t qn_time_aligned_wait_ms(uint64_t wall_ms, uint64_t interval_ms);

// A wall-clock multiple of an interval: wall_ms since 1601, and the first whole
// monotonic ms by which it has come, as far as the clocks agree.
struct QnAlignedTick {
    uint64_t wall_ms;
    uint64_t monotonic_ms;
};
// The next multiple of interval_ms strictly after the reading; all zero for 0.
QnAlignedTick qn_time_aligned_tick(QnClockReading now, uint64_t interval_ms);
// The monotonic ms of the next multiple of interval_ms, from a reading taken now.
uint64_t qn_time_monotonic_ms_aligned(uint64_t interval_ms);
void qn_sleep_ms(uint64_t ms);
