#include "foundation/ccronexpr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/qn_time_util.h"

namespace ccronexpr {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Breaks a count back into fields; false when the year leaves int range.
bool __secs_to_tm(int64_t seconds, struct tm* out) {
    if (seconds < INT_MIN * 31622400LL || seconds > INT_MAX * 31622400LL) return false;
    int64_t days = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        days--;
    }
    // Civil date from days since 1970 (eras of 400 years starting 1 March).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t day_of_era = z - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;  // 1-12
    const int64_t year = year_of_era + era * 400 + (month <= 2);
    if (year - 1900 > INT_MAX || year - 1900 < INT_MIN) return false;

    int64_t week_day = (days + 4) % 7;  // 1970-01-01 was a Thursday
    if (week_day < 0) week_day += 7;
    out->tm_year = static_cast<int>(year - 1900);
    out->tm_mon = static_cast<int>(month - 1);
    out->tm_mday = static_cast<int>(day);
    out->tm_hour = static_cast<int>(rest / 3600);
    out->tm_min = static_cast<int>(rest / 60 % 60);
    out->tm_sec = static_cast<int>(rest % 60);
    out->tm_wday = static_cast<int>(week_day);
    out->tm_yday = static_cast<int>(days - qn_time_days_from_civil(year, 1, 1));
    out->tm_isdst = 0;
    return true;
}

}  // namespace

time_t timegm(struct tm* fields) {
    const int64_t seconds = qn_time_utc_seconds(*fields);
    struct tm broken = *fields;
    if (!__secs_to_tm(seconds, &broken)) {
        errno = EOVERFLOW;
        return -1;
    }
    *fields = broken;
    return static_cast<time_t>(seconds);
}

}  // namespace ccronexpr

namespace {

using Tokens = std::vector<std::string>;

constexpr const char* kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr const char* kMonths[] = {"FOO", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr size_t kMaxExpressionLength = 256;

// ---- bit sets

void cron_set_bit(uint8_t* set, int n) { set[n / 8] |= static_cast<uint8_t>(1u << (n % 8)); }
void cron_del_bit(uint8_t* set, int n) { set[n / 8] &= static_cast<uint8_t>(~(1u << (n % 8))); }
bool cron_get_bit(const uint8_t* set, int n) { return (set[n / 8] & (1u << (n % 8))) != 0; }

// ---- parsing

// Tokens between runs of the separator; other white space is dropped
// wherever it stands. No tokens for NULL, for 256 characters or more, and when
// an allocation fails.
Tokens split_str(const char* text, char separator) {
    Tokens tokens;
    if (!text || strlen(text) >= kMaxExpressionLength) return tokens;
    try {
        std::string current;
        for (const char* p = text;; ++p) {
            if (*p == separator || *p == '\0') {
                if (!current.empty()) tokens.push_back(current);
                current.clear();
                if (*p == '\0') break;
            } else if (!isspace(static_cast<unsigned char>(*p))) {
                current.push_back(*p);
            }
        }
    } catch (const std::bad_alloc&) {
        tokens.clear();
    }
    return tokens;
}

// strtol in base 0 over the whole text, 0 to INT_MAX.
bool parse_uint(const std::string& text, int* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long number = strtol(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE || number < 0 || number > INT_MAX) return false;
    *value = static_cast<int>(number);
    return true;
}

void to_upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

template <size_t N>
void replace_ordinals(std::string& text, const char* const (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
        const std::string name = names[i];
        const std::string number = std::to_string(i);
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + number.size()))
            text.replace(at, name.size(), number);
    }
}

struct Range {
    int start;
    int end;
};

bool get_range(const std::string& field, int min, int bound, Range* range, const char** error) {
    if (field == "*") {
        *range = {min, bound - 1};
        return true;
    }
    if (field.find('-') == std::string::npos) {
        int number = 0;
        if (!parse_uint(field, &number)) {
            *error = "Unsigned integer parse error 1";
            return false;
        }
        *range = {number, number};
    } else {
        const Tokens parts = split_str(field.c_str(), '-');
        if (parts.size() != 2) {
            *error = "Specified range requires two fields";
            return false;
        }
        if (!parse_uint(parts[0], &range->start)) {
            *error = "Unsigned integer parse error 2";
            return false;
        }
        if (!parse_uint(parts[1], &range->end)) {
            *error = "Unsigned integer parse error 3";
            return false;
        }
    }
    if (range->start >= bound || range->end >= bound) {
        *error = "Specified range exceeds maximum";
        return false;
    }
    if (range->start < min || range->end < min) {
        *error = "Specified range is less than minimum";
        return false;
    }
    if (range->start > range->end) {
        *error = "Specified range start exceeds range end";
        return false;
    }
    return true;
}

bool set_stepped_hits(const std::string& element, uint8_t* target, int min, int bound, const char** error) {
    const Tokens parts = split_str(element.c_str(), '/');
    if (parts.size() != 2) {
        *error = "Incrementer must have two fields";
        return false;
    }
    Range range{};
    if (!get_range(parts[0], min, bound, &range, error)) return false;
    if (parts[0].find('-') == std::string::npos) range.end = bound - 1;
    int step = 0;
    if (!parse_uint(parts[1], &step)) {
        *error = "Unsigned integer parse error 4";
        return false;
    }
    if (step == 0) {
        *error = "Incrementer may not be zero";
        return false;
    }
    for (int64_t n = range.start; n <= range.end; n += step) cron_set_bit(target, static_cast<int>(n));
    return true;
}

// Allowed values are min to bound - 1.
bool set_number_hits(const std::string& field, uint8_t* target, int min, int bound, const char** error) {
    const Tokens elements = split_str(field.c_str(), ',');
    if (elements.empty()) {
        *error = "Comma split error";
        return false;
    }
    for (const std::string& element : elements) {
        if (element.find('/') != std::string::npos) {
            if (!set_stepped_hits(element, target, min, bound, error)) return false;
            continue;
        }
        Range range{};
        if (!get_range(element, min, bound, &range, error)) return false;
        for (int n = range.start; n <= range.end; ++n) cron_set_bit(target, n);
    }
    return true;
}

bool parse_days_of_week(std::string field, uint8_t* target, const char** error) {
    to_upper(field);
    replace_ordinals(field, kDays);
    if (field == "?") field = "*";
    if (!set_number_hits(field, target, 0, 8, error)) return false;
    if (cron_get_bit(target, 7)) {
        cron_set_bit(target, 0);  // 7 is another Sunday
        cron_del_bit(target, 7);
    }
    return true;
}

bool parse_days_of_month(std::string field, uint8_t* target, const char** error) {
    if (field == "?") field = "*";
    return set_number_hits(field, target, 1, 32, error);
}

// Months are parsed into a set of their own and moved down (January becomes
// bit 0) before joining the target, so that bits already in the target are
// never moved a second time.
bool parse_months(std::string field, uint8_t* target, const char** error) {
    to_upper(field);
    replace_ordinals(field, kMonths);
    uint8_t parsed_bits[2] = {};
    const bool parsed = set_number_hits(field, parsed_bits, 1, 13, error);
    for (int n = 1; n <= 12; ++n)
        if (cron_get_bit(parsed_bits, n)) cron_set_bit(target, n - 1);
    return parsed;
}

bool parse_fields(const Tokens& fields, cron_expr* target, const char** error) {
    return set_number_hits(fields[0], target->seconds, 0, 60, error) &&
           set_number_hits(fields[1], target->minutes, 0, 60, error) &&
           set_number_hits(fields[2], target->hours, 0, 24, error) &&
           parse_days_of_week(fields[5], target->days_of_week, error) &&
           parse_days_of_month(fields[3], target->days_of_month, error) &&
           parse_months(fields[4], target->months, error);
}

// ---- the search
//
// The search walks the calendar from the largest field down. A field that is
// not in its set moves the time to the first second (forward) or the last
// second (backward) of the next candidate value of that field, which resets
// every smaller field; the walk then starts again from the month, so a
// carry into a larger field is always checked against that field's set. Each
// step moves strictly in the search's direction, and the walk ends four years
// past the start, so it always ends.

bool cron_mktime(struct tm* calendar) { return ccronexpr::timegm(calendar) != -1 || errno != EOVERFLOW; }

// Normalises through the calendar; the -1 of 1969-12-31 23:59:59 is no failure.
bool normalise(struct tm* calendar) {
    errno = 0;
    return cron_mktime(calendar);
}

bool cron_time(const time_t* date, struct tm* calendar) { return gmtime_r(date, calendar) != nullptr; }

// How many years a result may lie from the year the search starts in.
constexpr int kSearchYears = 4;

// The lowest set bit from `from` up to bound - 1, or -1.
int next_set_bit(const uint8_t* bits, int bound, int from) {
    for (int n = from; n < bound; ++n)
        if (cron_get_bit(bits, n)) return n;
    return -1;
}

// The highest set bit from `from` down to 0, or -1.
int prev_set_bit(const uint8_t* bits, int from) {
    for (int n = from; n >= 0; --n)
        if (cron_get_bit(bits, n)) return n;
    return -1;
}

bool day_matches(const cron_expr* expr, const struct tm* calendar) {
    return cron_get_bit(expr->days_of_month, calendar->tm_mday) && cron_get_bit(expr->days_of_week, calendar->tm_wday);
}

// One step of the forward walk: false when the calendar already matches,
// otherwise the calendar moves to the next time that can match.
bool step_forward(const cron_expr* expr, struct tm* calendar) {
    struct tm& c = *calendar;
    if (!cron_get_bit(expr->months, c.tm_mon)) {
        c.tm_mon += 1;
        c.tm_mday = 1;
        c.tm_hour = c.tm_min = c.tm_sec = 0;
    } else if (!day_matches(expr, calendar)) {
        c.tm_mday += 1;
        c.tm_hour = c.tm_min = c.tm_sec = 0;
    } else if (!cron_get_bit(expr->hours, c.tm_hour)) {
        const int hour = next_set_bit(expr->hours, 24, c.tm_hour);
        if (hour < 0) c.tm_mday += 1;
        c.tm_hour = hour < 0 ? 0 : hour;
        c.tm_min = c.tm_sec = 0;
    } else if (!cron_get_bit(expr->minutes, c.tm_min)) {
        const int minute = next_set_bit(expr->minutes, 60, c.tm_min);
        if (minute < 0) c.tm_hour += 1;
        c.tm_min = minute < 0 ? 0 : minute;
        c.tm_sec = 0;
    } else if (!cron_get_bit(expr->seconds, c.tm_sec)) {
        const int second = next_set_bit(expr->seconds, 60, c.tm_sec);
        if (second < 0) c.tm_min += 1;
        c.tm_sec = second < 0 ? 0 : second;
    } else {
        return false;
    }
    return true;
}

// The mirror image: moves to the last second of the previous candidate.
bool step_backward(const cron_expr* expr, struct tm* calendar) {
    struct tm& c = *calendar;
    if (!cron_get_bit(expr->months, c.tm_mon)) {
        c.tm_mday = 1;
        c.tm_hour = c.tm_min = 0;
        c.tm_sec = -1;  // the last second of the month before
    } else if (!day_matches(expr, calendar)) {
        c.tm_hour = c.tm_min = 0;
        c.tm_sec = -1;
    } else if (!cron_get_bit(expr->hours, c.tm_hour)) {
        const int hour = prev_set_bit(expr->hours, c.tm_hour);
        c.tm_hour = hour < 0 ? 0 : hour;
        c.tm_min = hour < 0 ? 0 : 59;
        c.tm_sec = hour < 0 ? -1 : 59;
    } else if (!cron_get_bit(expr->minutes, c.tm_min)) {
        const int minute = prev_set_bit(expr->minutes, c.tm_min);
        c.tm_min = minute < 0 ? 0 : minute;
        c.tm_sec = minute < 0 ? -1 : 59;
    } else if (!cron_get_bit(expr->seconds, c.tm_sec)) {
        const int second = prev_set_bit(expr->seconds, c.tm_sec);
        c.tm_sec = second < 0 ? -1 : second;
    } else {
        return false;
    }
    return true;
}

using Step = bool (*)(const cron_expr*, struct tm*);

// Walks from the calendar (itself a candidate) until every field matches.
time_t do_search(const cron_expr* expr, struct tm* calendar, Step step) {
    const int start_year = calendar->tm_year;
    while (step(expr, calendar)) {
        if (!normalise(calendar)) return -1;
        const int away = calendar->tm_year - start_year;
        if (away > kSearchYears || away < -kSearchYears) return -1;
    }
    return ccronexpr::timegm(calendar);
}

bool set_is_empty(const uint8_t* set, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (set[i]) return false;
    return true;
}

// A record with an empty set never matches; the search would only wander.
bool can_match(const cron_expr* expr) {
    return !set_is_empty(expr->seconds, sizeof expr->seconds) && !set_is_empty(expr->minutes, sizeof expr->minutes) &&
           !set_is_empty(expr->hours, sizeof expr->hours) &&
           !set_is_empty(expr->days_of_week, sizeof expr->days_of_week) &&
           !set_is_empty(expr->days_of_month, sizeof expr->days_of_month) &&
           !set_is_empty(expr->months, sizeof expr->months);
}

// The search starts one second beside date, so that date itself is never the
// answer.
time_t search_from(const cron_expr* expr, time_t date, int direction, Step step) {
    if (!expr || !can_match(expr)) return -1;
    struct tm calendar {};
    if (!cron_time(&date, &calendar)) return -1;
    calendar.tm_sec += direction;
    if (!normalise(&calendar)) return -1;
    return do_search(expr, &calendar, step);
}

}  // namespace

void cron_parse_expr(const char* expression, cron_expr* target, const char** error) {
    const char* message = nullptr;
    if (!error) error = &message;
    *error = nullptr;
    if (!expression) {
        *error = "Invalid NULL expression";
        return;
    }
    const Tokens fields = split_str(expression, ' ');
    if (fields.size() != 6) {
        *error = "Invalid number of fields, expression must consist of 6 fields";
        return;
    }
    parse_fields(fields, target, error);
}

time_t cron_next(const cron_expr* expr, time_t date) { return search_from(expr, date, 1, step_forward); }

time_t cron_prev(const cron_expr* expr, time_t date) { return search_from(expr, date, -1, step_backward); }
