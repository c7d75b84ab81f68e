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

bool is_leap(int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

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

enum CalendarField {
    kSecond = 0,
    kMinute = 1,
    kHour = 2,
    kDayOfWeek = 3,
    kDayOfMonth = 4,
    kMonth = 5,
    kYear = 6,
};
constexpr int kFieldCount = 7;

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

// Calendar fields that have settled, in the order they settled.
struct ResetList {
    int fields[kFieldCount] = {};
    int count = 0;
    void push(int field) {
        if (count < kFieldCount) fields[count++] = field;
    }
};

bool cron_mktime(struct tm* calendar) { return ccronexpr::timegm(calendar) != -1 || errno != EOVERFLOW; }

// Normalises through the calendar; the -1 of 1969-12-31 23:59:59 is no failure.
bool normalise(struct tm* calendar) {
    errno = 0;
    return cron_mktime(calendar);
}

int* field_of(struct tm* calendar, int field) {
    switch (field) {
        case kSecond: return &calendar->tm_sec;
        case kMinute: return &calendar->tm_min;
        case kHour: return &calendar->tm_hour;
        case kDayOfWeek: return &calendar->tm_wday;
        case kDayOfMonth: return &calendar->tm_mday;
        case kMonth: return &calendar->tm_mon;
        case kYear: return &calendar->tm_year;
        default: return nullptr;
    }
}

int days_in_month(const struct tm* calendar) {
    constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int month = calendar->tm_mon;
    if (month == 1 && ccronexpr::is_leap(static_cast<int64_t>(calendar->tm_year) + 1900)) return 29;
    return kLengths[month];
}

bool assign_min(struct tm* calendar, int field) {
    int* slot = field_of(calendar, field);
    if (!slot) return false;
    *slot = field == kDayOfMonth ? 1 : 0;
    return true;
}

bool assign_max(struct tm* calendar, int field) {
    switch (field) {
        case kSecond: calendar->tm_sec = 59; return true;
        case kMinute: calendar->tm_min = 59; return true;
        case kHour: calendar->tm_hour = 23; return true;
        case kDayOfWeek: calendar->tm_wday = 6; return true;
        case kDayOfMonth: calendar->tm_mday = days_in_month(calendar); return true;
        case kMonth: calendar->tm_mon = 11; return true;
        default: return false;  // the year has no maximum
    }
}

using Assign = bool (*)(struct tm*, int);

bool reset(struct tm* calendar, int field, Assign assign) { return assign(calendar, field) && normalise(calendar); }

bool reset_all(struct tm* calendar, const ResetList& list, Assign assign) {
    for (int i = 0; i < list.count; ++i)
        if (!reset(calendar, list.fields[i], assign)) return false;
    return true;
}

bool add_to_field(struct tm* calendar, int field, int value) {
    if (field == kDayOfWeek) field = kDayOfMonth;  // a week day further is a day further
    int* slot = field_of(calendar, field);
    if (!slot) return false;
    *slot += value;
    return normalise(calendar);
}

// Sets the field and the settled fields before one normalisation, so that
// moving to a shorter month never carries a stale day of month into the month
// after it (31 January moved to February must not become 3 March).
bool set_and_reset(struct tm* calendar, int field, int value, const ResetList& list, Assign assign) {
    int* slot = field_of(calendar, field);
    if (!slot) return false;
    *slot = value;
    for (int i = 0; i < list.count; ++i)
        if (!assign(calendar, list.fields[i])) return false;
    return normalise(calendar);
}

int next_set_bit(const uint8_t* bits, int bound, int from, bool* found) {
    for (int n = from; n < bound; ++n) {
        if (cron_get_bit(bits, n)) {
            *found = true;
            return n;
        }
    }
    *found = false;
    return 0;
}

int prev_set_bit(const uint8_t* bits, int from, bool* found) {
    for (int n = from; n >= 0; --n) {
        if (cron_get_bit(bits, n)) {
            *found = true;
            return n;
        }
    }
    *found = false;
    return 0;
}

bool find_next(const uint8_t* bits, int bound, int value, struct tm* calendar, int field, int next_field,
               const ResetList& resets, int* result) {
    if (field < 0 || field >= kFieldCount) return false;
    bool found = false;
    int next = next_set_bit(bits, bound, value, &found);
    if (found && next == value) {
        *result = value;
        return true;
    }
    if (!found) {
        if (!add_to_field(calendar, next_field, 1) || !reset(calendar, field, assign_min)) return false;
        next = next_set_bit(bits, bound, 0, &found);
    }
    if (!set_and_reset(calendar, field, next, resets, assign_min)) return false;
    *result = next;
    return true;
}

bool find_prev(const uint8_t* bits, int bound, int value, struct tm* calendar, int field, int next_field,
               const ResetList& resets, int* result) {
    if (field < 0 || field >= kFieldCount) return false;
    bool found = false;
    int prev = prev_set_bit(bits, value, &found);
    if (found && prev == value) {
        *result = value;
        return true;
    }
    if (!found) {
        if (!add_to_field(calendar, next_field, -1) || !reset(calendar, field, assign_max)) return false;
        prev = prev_set_bit(bits, bound - 1, &found);
    }
    if (!set_and_reset(calendar, field, prev, resets, assign_max)) return false;
    *result = prev;
    return true;
}

bool day_matches(const cron_expr* expr, const struct tm* calendar) {
    return cron_get_bit(expr->days_of_month, calendar->tm_mday) && cron_get_bit(expr->days_of_week, calendar->tm_wday);
}

// Steps day by day (direction +1 or -1) until both day sets match, at most 366 times.
bool find_day(const cron_expr* expr, struct tm* calendar, int direction, const ResetList& resets, Assign assign) {
    for (int count = 0; !day_matches(expr, calendar) && count < 366; ++count) {
        if (!add_to_field(calendar, kDayOfMonth, direction)) return false;
        reset_all(calendar, resets, assign);  // a failure here only leaves a field unreset
    }
    return true;
}

// One direction of the search: the forward search or its mirror image.
struct Direction {
    bool (*find)(const uint8_t*, int, int, struct tm*, int, int, const ResetList&, int*);
    Assign assign;
    int day_step;
    int years_away(const struct tm* calendar, int start_year) const {
        return day_step > 0 ? calendar->tm_year - start_year : start_year - calendar->tm_year;
    }
};

constexpr Direction kForward{find_next, assign_min, 1};
constexpr Direction kBackward{find_prev, assign_max, -1};

bool do_search(const cron_expr* expr, struct tm* calendar, int start_year, const Direction& way) {
    ResetList resets;
    const ResetList none;
    int found = 0;

    const int second = calendar->tm_sec;
    if (!way.find(expr->seconds, 60, second, calendar, kSecond, kMinute, none, &found)) return false;
    if (found == second) resets.push(kSecond);

    const int minute = calendar->tm_min;
    if (!way.find(expr->minutes, 60, minute, calendar, kMinute, kHour, resets, &found)) return false;
    if (found == minute) resets.push(kMinute);
    else if (!do_search(expr, calendar, start_year, way)) return false;

    const int hour = calendar->tm_hour;
    if (!way.find(expr->hours, 24, hour, calendar, kHour, kDayOfWeek, resets, &found)) return false;
    if (found == hour) resets.push(kHour);
    else if (!do_search(expr, calendar, start_year, way)) return false;

    const int day_of_month = calendar->tm_mday;
    if (!find_day(expr, calendar, way.day_step, resets, way.assign)) return false;
    if (calendar->tm_mday == day_of_month) resets.push(kDayOfMonth);
    else if (!do_search(expr, calendar, start_year, way)) return false;

    const int month = calendar->tm_mon;
    if (!way.find(expr->months, 12, month, calendar, kMonth, kYear, resets, &found)) return false;
    if (found != month) {
        if (way.years_away(calendar, start_year) > 4) return false;
        if (!do_search(expr, calendar, start_year, way)) return false;
    }
    return true;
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

bool cron_time(const time_t* date, struct tm* calendar) { return gmtime_r(date, calendar) != nullptr; }

time_t search_from(const cron_expr* expr, time_t date, const Direction& way) {
    if (!expr || !can_match(expr)) return -1;
    struct tm calendar {};
    if (!cron_time(&date, &calendar) || !normalise(&calendar)) return -1;
    const time_t original = ccronexpr::timegm(&calendar);
    if (!do_search(expr, &calendar, calendar.tm_year, way)) return -1;
    struct tm result = calendar;
    if (!normalise(&result)) return -1;
    const time_t calculated = ccronexpr::timegm(&result);
    if (calculated != original) return calculated;

    // date itself matched: search again from the second beyond it
    calendar.tm_sec += way.day_step;
    if (!normalise(&calendar)) return -1;
    if (!do_search(expr, &calendar, calendar.tm_year, way)) return -1;
    if (!normalise(&calendar)) return -1;
    return ccronexpr::timegm(&calendar);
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

time_t cron_next(const cron_expr* expr, time_t date) { return search_from(expr, date, kForward); }

time_t cron_prev(const cron_expr* expr, time_t date) { return search_from(expr, date, kBackward); }
