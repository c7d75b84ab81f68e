// Cron expressions of six fields, seconds first, evaluated in UTC. Log sources
// and polled-data commands parse their schedule once into a cron_expr and ask
// cron_next for the following run time. Every function is stateless and safe
// from any thread.
#pragma once

#include <cstdint>
#include <ctime>

// Six bit sets; bit n lies in byte n / 8 at position n % 8, least significant
// bit first. The owner zeroes the record before parsing into it.
struct cron_expr {
    uint8_t seconds[8];        // 0-59
    uint8_t minutes[8];        // 0-59
    uint8_t hours[3];          // 0-23
    uint8_t days_of_week[1];   // 0-6, Sunday 0
    uint8_t days_of_month[4];  // 1-31
    uint8_t months[2];         // 0-11, January 0
};

// Adds the bits of the expression to target. *error (when error is not NULL)
// becomes NULL on success or one of the fixed messages on failure; the bits
// set before the failing field stay set.
void cron_parse_expr(const char* expression, cron_expr* target, const char** error);

// The earliest time strictly after date at which every field matches (day of
// month and week day both), or -1 when there is none up to the end of the
// fourth year after the one date + 1 s falls in, or the calendar fails.
time_t cron_next(const cron_expr* expr, time_t date);
// The latest matching time strictly before date, back to the start of the
// fourth year before the one date - 1 s falls in, or -1.
time_t cron_prev(const cron_expr* expr, time_t date);

namespace ccronexpr {

// Proleptic Gregorian UTC calendar: normalises every field of *fields (any of
// them may be out of range) and returns its seconds since 1970, or -1 with
// errno EOVERFLOW and *fields unchanged. Kept in this namespace so that it
// never interposes the C library's own timegm for anything linked in.
time_t timegm(struct tm* fields);

}  // namespace ccronexpr
