#include "foundation/qn_time_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/qn_logging.h"
#include "foundation/qn_time_lin.h"

namespace {

constexpr int64_t kWinEpochOffsetSec = 11644473600LL;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct UtcParts {
    tm fields{};
    unsigned long usec = 0;
};

UtcParts split_unix(int64_t sec, unsigned long usec) {
    UtcParts p;
    const time_t t = static_cast<time_t>(sec);
    if (!gmtime_r(&t, &p.fields)) {
        const time_t zero = 0;
        gmtime_r(&zero, &p.fields);
        return p;
    }
    p.usec = usec;
    return p;
}

UtcParts split_stamp(uint64_t stamp) {
    const int64_t whole = static_cast<int64_t>(stamp / 10000000ULL) - kWinEpochOffsetSec;
    return split_unix(whole, static_cast<unsigned long>((stamp % 10000000ULL) / 10));
}

// The wall clock now; 1970-01-01 00:00:00 with zero fractions when unreadable.
UtcParts split_now() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return split_unix(0, 0);
    return split_unix(ts.tv_sec, static_cast<unsigned long>(ts.tv_nsec / 1000));
}

// The monotonic/wall pair behind the conversions of monotonic stamps.
struct ConversionPair {
    std::mutex lock;
    bool set = false;
    uint64_t monotonic = 0;
    uint64_t win = 0;

    void take() {
        monotonic = qni_time_monotonic_100ns();
        win = qn_time_since_win_epoch_100ns();
        set = true;
    }
    void take_if_unset() {
        if (!set) take();
    }
    void retake_if_skewed() {
        take_if_unset();
        const uint64_t predicted = win + (qni_time_monotonic_100ns() - monotonic);
        const uint64_t wall = qn_time_since_win_epoch_100ns();
        const uint64_t skew = wall > predicted ? wall - predicted : predicted - wall;
        if (skew >= 10000000ULL) {
            qn_log(2, 0, "Time skewed. Reinitialize.");
            take();
        }
    }
};

ConversionPair& conversion_pair() {
    static ConversionPair pair;
    return pair;
}

}  // namespace

// Counts in eras of 400 years that begin on 1 March, so that the leap day falls at an era's end.
int64_t qn_time_days_from_civil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

int64_t qn_time_utc_seconds(const tm& t) {
    const int64_t months = static_cast<int64_t>(t.tm_year) * 12 + t.tm_mon;
    const int64_t year = 1900 + floor_div(months, 12);
    const int64_t month = months - floor_div(months, 12) * 12 + 1;
    const int64_t days = qn_time_days_from_civil(year, month, 1) + t.tm_mday - 1;
    return days * 86400 + static_cast<int64_t>(t.tm_hour) * 3600 + static_cast<int64_t>(t.tm_min) * 60 + t.tm_sec;
}

uint64_t qn_time_convert_to_win_epoch_100ns(timeval tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 10000000ULL + static_cast<uint64_t>(tv.tv_usec) * 10 +
           kWinEpochOffset100ns;
}

uint64_t qn_time_convert_to_win_epoch_100ns(uint64_t monotonic_100ns) {
    if (monotonic_100ns == 0) return 0;
    ConversionPair& pair = conversion_pair();
    std::lock_guard<std::mutex> hold(pair.lock);
    pair.retake_if_skewed();
    return pair.win + (monotonic_100ns - pair.monotonic);
}

double qn_time_convert_to_unix_epoch_sec(uint64_t monotonic_100ns) {
    if (monotonic_100ns == 0) return 0.0;
    const uint64_t win = qn_time_convert_to_win_epoch_100ns(monotonic_100ns);
    const int64_t since_1970 = static_cast<int64_t>(win - kWinEpochOffset100ns);  // exact before the division
    return static_cast<double>(since_1970) / 10000000.0;
}

uint64_t qni_time_diff_us(uint64_t monotonic_100ns) {
    if (monotonic_100ns == 0) return 0;
    {
        ConversionPair& pair = conversion_pair();
        std::lock_guard<std::mutex> hold(pair.lock);
        pair.take_if_unset();
    }
    const uint64_t now = qni_time_monotonic_100ns();
    return now > monotonic_100ns ? (now - monotonic_100ns) / 10 : 0;
}

double qn_convert_windows_100ns_to_unix_sec(uint64_t stamp) {
    if (stamp == 0) return 0.0;
    return static_cast<double>(stamp / 10000000ULL) - 11644473600.0;
}

int64_t qn_time_to_seconds_since_epoch(const char* text, const char* format) {
    if (!text || !format) {
        qn_log(2, 0, "Invalid pointers");
        return -1;
    }
    tm fields{};
    errno = 0;
    if (!strptime(text, format, &fields)) {
        qn_log(2, 0, "strptime(): timestamp:%s, errono:%d", text, errno);
        return -1;
    }
    return qn_time_utc_seconds(fields);
}

void qn_time_to_string(uint64_t stamp, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    const UtcParts p = stamp ? split_stamp(stamp) : split_now();
    snprintf(buffer, size, "%04d:%02d:%02d:%02d:%02d:%02d:%06lu", p.fields.tm_year + 1900, p.fields.tm_mon + 1,
             p.fields.tm_mday, p.fields.tm_hour, p.fields.tm_min, p.fields.tm_sec, p.usec);
}

char* qn_time_fname_string(char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    const UtcParts p = split_now();
    snprintf(buffer, size, "%04d-%02d-%02d-H%02d-M%02d-S%02d-US%06lu", p.fields.tm_year + 1900, p.fields.tm_mon + 1,
             p.fields.tm_mday, p.fields.tm_hour, p.fields.tm_min, p.fields.tm_sec, p.usec);
    return buffer;
}

char* qn_time_system_file_string(char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    const UtcParts p = split_now();
    snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d:%03luZ", p.fields.tm_year + 1900, p.fields.tm_mon + 1,
             p.fields.tm_mday, p.fields.tm_hour, p.fields.tm_min, p.fields.tm_sec, p.usec / 1000);
    return buffer;
}

uint64_t qn_time_aligned_wait_ms(uint64_t wall_ms, uint64_t interval_ms) {
    if (interval_ms == 0) return 0;
    return interval_ms * ((wall_ms + interval_ms) / interval_ms) - wall_ms;
}

QnAlignedTick qn_time_aligned_tick(QnClockReading now, uint64_t interval_ms) {
    if (interval_ms == 0) return {0, 0};
    constexpr uint64_t kNsPerMs = 1000000;
    // The wait is counted in ns from the reading itself: flooring each clock to
    // ms on its own could wake up to 1 ms before the wall clock's boundary.
    const uint64_t wall_ms = now.wall_ns / kNsPerMs + kWinEpochOffset100ns / 10000;
    const uint64_t wait_ms = qn_time_aligned_wait_ms(wall_ms, interval_ms);
    const uint64_t wait_ns = wait_ms * kNsPerMs - now.wall_ns % kNsPerMs;
    const uint64_t deadline_ns = now.monotonic_ns + wait_ns;
    const QnAlignedTick tick{wall_ms + wait_ms, (deadline_ns + kNsPerMs - 1) / kNsPerMs};
    qn_log(4, 0, "interval %llu, diff %llu, next %llu", static_cast<unsigned long long>(interval_ms),
           static_cast<unsigned long long>(wait_ms), static_cast<unsigned long long>(tick.monotonic_ms));
    return tick;
}

uint64_t qn_time_monotonic_ms_aligned(uint64_t interval_ms) {
    return qn_time_aligned_tick(qn_time_read_clocks(), interval_ms).monotonic_ms;
}

void qn_sleep_ms(uint64_t ms) {
    timespec want{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    timespec left{};
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}
