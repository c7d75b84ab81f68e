#include "foundation/ccronexpr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// "YYYY-MM-DD HH:MM:SS" in UTC, through the C library so that the module's own
// calendar is checked against an independent one.
time_t utc(const char* text) {
    struct tm fields {};
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &fields)) return -2;
    return ::timegm(&fields);
}

std::string text_of(time_t t) {
    if (t == -1) return "none";
    struct tm fields {};
    gmtime_r(&t, &fields);
    char buffer[32];
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &fields);
    return buffer;
}

const char* parse(const char* expression, cron_expr* target) {
    const char* error = "untouched";
    cron_parse_expr(expression, target, &error);
    return error;
}

bool bit(const uint8_t* set, int n) { return (set[n / 8] >> (n % 8)) & 1; }

TEST(CronNext, TableOfExpressionsAndStartTimes) {
    struct Case {
        const char* expression;
        const char* from;
        const char* next;
    };
    const Case cases[] = {
        {"0 */5 * * * *", "2021-06-01 10:02:30", "2021-06-01 10:05:00"},
        {"0 */5 * * * *", "2021-06-01 10:05:00", "2021-06-01 10:10:00"},
        {"*/20 * * * * ?", "2021-06-01 10:00:00", "2021-06-01 10:00:20"},
        {"*/20 * * * * ?", "2021-06-01 10:00:40", "2021-06-01 10:01:00"},
        {"0 0 12 * * MON-FRI", "2021-06-04 12:00:00", "2021-06-07 12:00:00"},  // Friday to Monday
        {"0 0 12 * * mon-fri", "2021-06-05 08:00:00", "2021-06-07 12:00:00"},
        {"0 0 0 1 * MON", "2021-01-01 00:00:00", "2021-02-01 00:00:00"},  // next first that is a Monday
        {"0 0 0 * * 7", "2021-06-01 00:00:00", "2021-06-06 00:00:00"},
        {"0 0 0 1 */3 *", "2021-01-01 00:00:00", "2021-04-01 00:00:00"},
        {"0 0 0 1 */3 *", "2021-07-01 00:00:00", "2021-10-01 00:00:00"},
        {"0 0 0 1 */3 *", "2021-10-01 00:00:00", "2022-01-01 00:00:00"},
        {"0 010 * * * *", "2021-06-01 10:00:00", "2021-06-01 10:08:00"},  // octal minute 8
        {"0x1f * * * * *", "2021-06-01 10:00:00", "2021-06-01 10:00:31"},
        {"+5 * * * * *", "2021-06-01 10:00:00", "2021-06-01 10:00:05"},
        {"0 0 0 29 2 *", "2021-03-01 00:00:00", "2024-02-29 00:00:00"},
        {"0 0 0 29 2 *", "2097-01-01 00:00:00", "none"},  // 2100 is no leap year; 2104 is too far
        {"0 0 0 30 2 *", "2021-01-01 00:00:00", "none"},
        {"1\t5 * * * * *", "2021-06-01 10:00:00", "2021-06-01 10:00:15"},
        {"0 0 0 28,30 FEB *", "2021-01-29 00:00:00", "2021-02-28 00:00:00"},  // no carry out of 30 January
        {"0 0 0 31 * *", "2021-01-31 00:00:00", "2021-03-31 00:00:00"},
        {"59 59 23 31 DEC *", "2021-12-31 23:59:59", "2022-12-31 23:59:59"},
        {"0 0 0 1 JAN *", "1969-12-31 00:00:00", "1970-01-01 00:00:00"},
        // A carry into a larger field starts the smaller ones afresh.
        {"*/10 * 9-17 * * *", "2021-06-01 17:59:55", "2021-06-02 09:00:00"},
        {"0,30 * * * * MON", "2021-06-06 23:59:10", "2021-06-07 00:00:00"},
        // Both day fields must match, also across months.
        {"0 0 12 1 * MON", "2024-02-01 08:00:00", "2024-04-01 12:00:00"},
        {"0 0 0 31 12 SAT", "2029-06-01 00:00:00", "2033-12-31 00:00:00"},
        {"0 0 0 31 12 SAT", "2023-01-01 00:00:00", "none"},  // 2033 lies beyond the bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " from " + c.from);
        cron_expr expr{};
        ASSERT_EQ(parse(c.expression, &expr), nullptr);
        EXPECT_EQ(text_of(cron_next(&expr, utc(c.from))), c.next);
    }
}

TEST(CronNext, IgnoresTheProcessTimeZone) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Australia/Lord_Howe", 1);  // half-hour daylight saving
    tzset();
    cron_expr expr{};
    ASSERT_EQ(parse("0 30 2 * * *", &expr), nullptr);
    EXPECT_EQ(text_of(cron_next(&expr, utc("2021-04-03 12:00:00"))), "2021-04-04 02:30:00");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(CronNext, NullOrEmptyRecordHasNoNextTime) {
    EXPECT_EQ(cron_next(nullptr, 0), -1);
    cron_expr empty{};
    EXPECT_EQ(cron_next(&empty, utc("2021-01-01 00:00:00")), -1);
}

TEST(CronPrev, MirrorsTheForwardSearch) {
    struct Case {
        const char* expression;
        const char* from;
        const char* prev;
    };
    const Case cases[] = {
        {"0 */5 * * * *", "2021-06-01 10:02:30", "2021-06-01 10:00:00"},
        {"0 */5 * * * *", "2021-06-01 10:00:00", "2021-06-01 09:55:00"},
        {"0 0 12 * * MON-FRI", "2021-06-07 11:00:00", "2021-06-04 12:00:00"},
        {"0 0 0 31 * *", "2021-03-15 00:00:00", "2021-01-31 00:00:00"},
        {"0 0 0 29 2 *", "2021-01-01 00:00:00", "2020-02-29 00:00:00"},
        {"0 0 0 1 * MON", "2021-03-01 00:00:00", "2021-02-01 00:00:00"},
        {"*/10 * 9-17 * * *", "2021-06-02 09:00:05", "2021-06-02 09:00:00"},
        {"0 0 12 1 * MON", "2024-07-01 08:00:00", "2024-04-01 12:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " from " + c.from);
        cron_expr expr{};
        ASSERT_EQ(parse(c.expression, &expr), nullptr);
        EXPECT_EQ(text_of(cron_prev(&expr, utc(c.from))), c.prev);
    }
}

// ---- an independent reference: the C library's calendar, whole days, then
// the hours, minutes and seconds of each matching day, in time order.

constexpr time_t kDay = 86400;
constexpr int kBoundYears = 4;

bool day_in_sets(const cron_expr& e, const struct tm& d) {
    return bit(e.months, d.tm_mon) && bit(e.days_of_month, d.tm_mday) && bit(e.days_of_week, d.tm_wday);
}

time_t midnight_of(time_t t) {
    struct tm d {};
    gmtime_r(&t, &d);
    d.tm_hour = d.tm_min = d.tm_sec = 0;
    return ::timegm(&d);
}

int year_of(time_t t) {
    struct tm d {};
    gmtime_r(&t, &d);
    return d.tm_year;
}

time_t brute_next(const cron_expr& e, time_t date) {
    const time_t first = date + 1;
    const int last_year = year_of(first) + kBoundYears;
    for (time_t midnight = midnight_of(first);; midnight += kDay) {
        struct tm d {};
        gmtime_r(&midnight, &d);
        if (d.tm_year > last_year) return -1;
        if (!day_in_sets(e, d)) continue;
        for (int h = 0; h < 24; ++h) {
            if (!bit(e.hours, h) || midnight + h * 3600 + 3599 < first) continue;
            for (int m = 0; m < 60; ++m) {
                if (!bit(e.minutes, m)) continue;
                for (int s = 0; s < 60; ++s) {
                    const time_t at = midnight + h * 3600 + m * 60 + s;
                    if (bit(e.seconds, s) && at >= first) return at;
                }
            }
        }
    }
}

time_t brute_prev(const cron_expr& e, time_t date) {
    const time_t last = date - 1;
    const int first_year = year_of(last) - kBoundYears;
    for (time_t midnight = midnight_of(last);; midnight -= kDay) {
        struct tm d {};
        gmtime_r(&midnight, &d);
        if (d.tm_year < first_year) return -1;
        if (!day_in_sets(e, d)) continue;
        for (int h = 23; h >= 0; --h) {
            if (!bit(e.hours, h) || midnight + h * 3600 > last) continue;
            for (int m = 59; m >= 0; --m) {
                if (!bit(e.minutes, m)) continue;
                for (int s = 59; s >= 0; --s) {
                    const time_t at = midnight + h * 3600 + m * 60 + s;
                    if (bit(e.seconds, s) && at <= last) return at;
                }
            }
        }
    }
}

// Start times spread over 1962-2094, half of them a few seconds beside the
// start of a minute, hour, day, month or year, where carries happen.
time_t random_start(std::mt19937_64& random) {
    std::uniform_int_distribution<time_t> any(utc("1962-01-01 00:00:00"), utc("2094-12-31 23:59:59"));
    time_t t = any(random);
    if (random() % 2) return t;
    struct tm d {};
    gmtime_r(&t, &d);
    switch (random() % 5) {
        case 4: d.tm_mon = 0; [[fallthrough]];
        case 3: d.tm_mday = 1; [[fallthrough]];
        case 2: d.tm_hour = 0; [[fallthrough]];
        case 1: d.tm_min = 0; [[fallthrough]];
        default: d.tm_sec = 0;
    }
    return ::timegm(&d) + static_cast<time_t>(random() % 7) - 3;
}

TEST(CronSearch, AgreesWithABruteForceSearchInBothDirections) {
    const char* const expressions[] = {
        "* * * * * *",
        "*/10 * 9-17 * * *",
        "0,30 * * * * MON",
        "0 0 12 1 * MON",
        "0 0 0 31 12 SAT",
        "0 0 0 1 * MON",
        "0 0 0 29 2 *",
        "0 0 0 29 2 MON",
        "0 0 0 31 2 *",  // never
        "0 0 0 31 * *",
        "59 59 23 31 DEC *",
        "45 59 23 28-31 * *",
        "*/7 */11 */5 */3 */2 *",
        "15,45 5-10,50 0,12,23 1,15,28-31 * SUN,SAT",
        "0 0 * * FEB-MAR *",
        "0 0 0 * * 0",
        "30 15 10 * * 1-5",
        "0 0 */6 15-21 * FRI",
        "0 0 0 13 * FRI",
        "0 0 0 30 1,3,5 ?",
        "5/20 59 23 * * ?",
        "0 0 0 1 1 *",
        "0-5 0 0 1 JAN,JUL *",
        "0 */30 23 31 * SUN-TUE",
    };
    std::mt19937_64 random(20270103);
    int searches = 0;
    std::vector<std::string> wrong;
    auto check = [&](const char* expression, const char* way, time_t from, time_t got, time_t want) {
        ++searches;
        if (got != want && wrong.size() < 12)
            wrong.push_back(std::string(expression) + " " + way + " " + text_of(from) + ": " + text_of(got) +
                            ", brute force " + text_of(want));
    };
    for (const char* expression : expressions) {
        cron_expr expr{};
        ASSERT_EQ(parse(expression, &expr), nullptr) << expression;
        for (int n = 0; n < 150; ++n) {
            const time_t start = random_start(random);
            // Each answer is also a start: a matching time itself is never the answer.
            time_t from = start;
            for (int chain = 0; chain < 4 && from != -1; ++chain) {
                const time_t want = brute_next(expr, from);
                check(expression, "next", from, cron_next(&expr, from), want);
                from = want;
            }
            from = start;
            for (int chain = 0; chain < 4 && from != -1; ++chain) {
                const time_t want = brute_prev(expr, from);
                check(expression, "prev", from, cron_prev(&expr, from), want);
                from = want;
            }
        }
    }
    EXPECT_GT(searches, 20000);
    for (const std::string& line : wrong) ADD_FAILURE() << line;
}

TEST(CronParse, FixedErrorTexts) {
    const std::string long_text = "0 0 0 * * " + std::string(250, '*');
    struct Case {
        const char* expression;
        const char* error;
    };
    const Case cases[] = {
        {nullptr, "Invalid NULL expression"},
        {"", "Invalid number of fields, expression must consist of 6 fields"},
        {"* * * * *", "Invalid number of fields, expression must consist of 6 fields"},
        {"* * * * * * *", "Invalid number of fields, expression must consist of 6 fields"},
        {long_text.c_str(), "Invalid number of fields, expression must consist of 6 fields"},
        {"0 08 * * * *", "Unsigned integer parse error 1"},
        {"1DAY * * * * *", "Unsigned integer parse error 1"},
        {"x-5 * * * * *", "Unsigned integer parse error 2"},
        {"1-x * * * * *", "Unsigned integer parse error 3"},
        {"1/x * * * * *", "Unsigned integer parse error 4"},
        {"61 * * * * *", "Specified range exceeds maximum"},
        {"0 0 24 * * *", "Specified range exceeds maximum"},
        {"0 0 0 0 * *", "Specified range is less than minimum"},
        {"0 0 0 * 0 *", "Specified range is less than minimum"},
        {"5-1 * * * * *", "Specified range start exceeds range end"},
        {"*/0 * * * * *", "Incrementer may not be zero"},
        {"1/2/3 * * * * *", "Incrementer must have two fields"},
        {"1-2-3 * * * * *", "Specified range requires two fields"},
        {", * * * * *", "Comma split error"},
        {"99999999999 * * * * *", "Unsigned integer parse error 1"},
        {"0 0 0 * * 8", "Specified range exceeds maximum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression ? c.expression : "(null)");
        cron_expr expr{};
        const char* error = parse(c.expression, &expr);
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error, c.error);
    }
}

TEST(CronParse, BitsOfNamesStepsAndSundays) {
    cron_expr expr{};
    ASSERT_EQ(parse("5/15 0 0 * JAN,dec 5/2", &expr), nullptr);
    for (int n = 0; n < 60; ++n) EXPECT_EQ(bit(expr.seconds, n), n == 5 || n == 20 || n == 35 || n == 50) << n;
    EXPECT_EQ(expr.days_of_week[0], (1 << 5) | (1 << 0));  // Friday and 7 as Sunday; bit 7 cleared
    EXPECT_EQ(expr.months[0], 1);                          // January is bit 0
    EXPECT_EQ(expr.months[1], 1 << 3);                     // December is bit 11
    for (int n = 1; n <= 31; ++n) EXPECT_TRUE(bit(expr.days_of_month, n));
    EXPECT_FALSE(bit(expr.days_of_month, 0));
}

TEST(CronParse, AddsToBitsAlreadySetAndKeepsThemOnFailure) {
    cron_expr expr{};
    ASSERT_EQ(parse("1 2 3 4 5 6", &expr), nullptr);
    ASSERT_EQ(parse("7 8 9 10 11 0", &expr), nullptr);
    EXPECT_TRUE(bit(expr.seconds, 1) && bit(expr.seconds, 7));
    EXPECT_TRUE(bit(expr.months, 4) && bit(expr.months, 10));

    cron_expr partial{};
    EXPECT_STREQ(parse("1 2 99 * * *", &partial), "Specified range exceeds maximum");
    EXPECT_TRUE(bit(partial.seconds, 1));
    EXPECT_TRUE(bit(partial.minutes, 2));
    cron_parse_expr("bad", &partial, nullptr);  // no error pointer: nothing to report to
}

TEST(CronCalendar, NormalisesOutOfRangeFieldsAndRefusesOverflow) {
    struct tm fields {};
    fields.tm_year = 121;
    fields.tm_mon = -1;  // December 2020
    fields.tm_mday = 32;
    fields.tm_hour = -1;
    fields.tm_isdst = 1;
    EXPECT_EQ(ccronexpr::timegm(&fields), utc("2020-12-31 23:00:00"));
    EXPECT_EQ(fields.tm_year, 120);
    EXPECT_EQ(fields.tm_mon, 11);
    EXPECT_EQ(fields.tm_mday, 31);
    EXPECT_EQ(fields.tm_wday, 4);
    EXPECT_EQ(fields.tm_yday, 365);
    EXPECT_EQ(fields.tm_isdst, 0);

    struct tm huge {};
    huge.tm_year = INT_MAX;
    huge.tm_mon = 12;
    huge.tm_mday = 1;
    errno = 0;
    EXPECT_EQ(ccronexpr::timegm(&huge), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(huge.tm_year, INT_MAX);  // unchanged on failure

    for (time_t t : {utc("1600-02-29 12:00:00"), utc("2000-02-29 00:00:00"), utc("2100-03-01 00:00:00"),
                     static_cast<time_t>(-1), static_cast<time_t>(0)}) {
        struct tm broken {};
        gmtime_r(&t, &broken);
        EXPECT_EQ(ccronexpr::timegm(&broken), t) << t;
    }
}

}  // namespace
