#include "foundation/qn_time_util.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>

#include "foundation/qn_logging.h"
#include "foundation/qn_time_lin.h"
#include "scratch.h"
#include "support/console_capture.h"

namespace {

constexpr uint64_t kUnixEpochMs1601 = 11644473600000ULL;

// Sets TZ for one test and puts the old value back.
class ForeignZone {
public:
    explicit ForeignZone(const char* zone) {
        if (const char* old = getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ForeignZone() {
        if (saved_.empty()) unsetenv("TZ");
        else setenv("TZ", saved_.c_str(), 1);
        tzset();
    }

private:
    std::string saved_;
};

TEST(TimeConversion, TimevalAndStampsOfKnownInstants) {
    EXPECT_EQ(qn_time_convert_to_win_epoch_100ns(timeval{0, 0}), 116444736000000000ULL);
    EXPECT_EQ(qn_time_convert_to_win_epoch_100ns(timeval{1, 1}), 116444736010000010ULL);
    EXPECT_DOUBLE_EQ(qn_convert_windows_100ns_to_unix_sec(116444736015000000ULL), 1.0);
    EXPECT_DOUBLE_EQ(qn_convert_windows_100ns_to_unix_sec(0), 0.0);
}

TEST(TimeConversion, ParsesTextAsUtcWhateverTheZone) {
    ForeignZone zone("America/New_York");
    struct Case {
        const char* text;
        const char* format;
        int64_t seconds;
    };
    const Case cases[] = {
        {"varnik-2021-03-05-H14-M07-S09-US000123", "varnik-%Y-%m-%d-H%H-M%M-S%S", 1614953229},
        {"2021-03", "%Y-%m", 1614470400},  // day 0: last day of February
        {"2020-02-29 00:00:00 trailing", "%Y-%m-%d %H:%M:%S", 1582934400},
        {"1970-01-01 00:00:01", "%Y-%m-%d %H:%M:%S", 1},
        {"not a time", "%Y-%m-%d", -1},
        {nullptr, "%Y", -1},
        {"2021", nullptr, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qn_time_to_seconds_since_epoch(c.text, c.format), c.seconds) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(getenv("TZ"), "America/New_York");
}

TEST(TimeText, StampShownAsUtcWithMicroseconds) {
    ForeignZone zone("Asia/Kolkata");
    const uint64_t stamp = 1614953229ULL * 10000000ULL + 1230 + kWinEpochOffset100ns;
    char text[64];
    qn_time_to_string(stamp, text, sizeof text);
    EXPECT_STREQ(text, "2021:03:05:14:07:09:000123");
    char small[8];
    qn_time_to_string(stamp, small, sizeof small);
    EXPECT_STREQ(small, "2021:03");
}

TEST(TimeText, NowFormsHaveTheirShapes) {
    char text[64];
    using scratch::full_match;
    EXPECT_TRUE(full_match(qn_time_fname_string(text, sizeof text),
                           "[0-9]{4}-[0-9]{2}-[0-9]{2}-H[0-9]{2}-M[0-9]{2}-S[0-9]{2}-US[0-9]{6}"));
    EXPECT_TRUE(full_match(qn_time_system_file_string(text, sizeof text),
                           "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}Z"));
    qn_time_to_string(0, text, sizeof text);
    EXPECT_TRUE(full_match(text, "[0-9]{4}(:[0-9]{2}){5}:[0-9]{6}"));
}

TEST(TimeAlign, WaitIsToTheNextMultipleCountedFrom1601) {
    const uint64_t noon = kUnixEpochMs1601 + 1614945600000ULL;  // 2021-03-05 12:00:00.000
    struct Case {
        uint64_t wall_ms;
        uint64_t interval_ms;
        uint64_t wait_ms;
    };
    const Case cases[] = {
        {noon, 60000, 60000},              // on a boundary: a whole interval later
        {noon + 59999, 60000, 1},
        {noon + 1, 60000, 59999},
        {kUnixEpochMs1601, 420000, 360000},  // 7 min: 1970 is not a multiple from 1601
        {noon, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(qn_time_aligned_wait_ms(c.wall_ms, c.interval_ms), c.wait_ms);
}

TEST(TimeAlign, DeadlineIsStrictlyLaterAndWithinOneInterval) {
    EXPECT_EQ(qn_time_monotonic_ms_aligned(0), 0U);
    for (uint64_t interval : {1ULL, 10ULL, 1000ULL}) {
        const uint64_t before = qni_time_monotonic_ms();
        const uint64_t next = qn_time_monotonic_ms_aligned(interval);
        EXPECT_GT(next, before);
        // Rounded up to the whole ms by which the boundary has surely come.
        EXPECT_LE(next, qni_time_monotonic_ms() + interval + 1);
    }
}

// The clock seam: readings whose wall and monotonic clocks sit at different
// points within their millisecond. Waking at the tick's monotonic ms, the wall
// clock (moving with the monotonic one) must have reached the boundary, and be
// at most 1 ms past it. Flooring each clock on its own woke up to 1 ms early:
// a :40 tick named "-S39-US999918".
TEST(TimeAlign, TickFromOnePairedReadingNeverWakesBeforeTheBoundary) {
    constexpr uint64_t kNsPerMs = 1000000;
    const uint64_t noon_ns = 1614945600000ULL * kNsPerMs;  // 2021-03-05 12:00:00 since 1970
    const uint64_t boundary_ms = noon_ns / kNsPerMs + kUnixEpochMs1601 + 20000;
    struct Case {
        uint64_t wall_ns;  // since 1970
        uint64_t monotonic_ns;
    };
    const Case cases[] = {
        {noon_ns + 19999 * kNsPerMs + 918, 5000 * kNsPerMs + 999000},  // wall early, monotonic late in the ms
        {noon_ns + 19999 * kNsPerMs + 100000, 5000 * kNsPerMs + 950000},
        {noon_ns + 19999 * kNsPerMs + 950000, 5000 * kNsPerMs + 100000},  // the other way round
        {noon_ns + 19999 * kNsPerMs + 999999, 5000 * kNsPerMs},
        {noon_ns + 19999 * kNsPerMs, 5000 * kNsPerMs + 999999},
        {noon_ns + 12345 * kNsPerMs + 678901, 123 * kNsPerMs + 456789},
        {noon_ns, 7 * kNsPerMs + 1},  // on the last boundary: the next one
    };
    for (const Case& c : cases) {
        const QnAlignedTick tick = qn_time_aligned_tick({c.wall_ns, c.monotonic_ns}, 20000);
        SCOPED_TRACE(testing::Message() << c.wall_ns << " / " << c.monotonic_ns);
        EXPECT_EQ(tick.wall_ms, boundary_ms);
        const uint64_t wall_at_wake_ns = c.wall_ns + (tick.monotonic_ms * kNsPerMs - c.monotonic_ns);
        const uint64_t boundary_ns = (boundary_ms - kUnixEpochMs1601) * kNsPerMs;
        EXPECT_GE(wall_at_wake_ns, boundary_ns);
        EXPECT_LT(wall_at_wake_ns, boundary_ns + kNsPerMs);
    }
    EXPECT_EQ(qn_time_aligned_tick({noon_ns, 5}, 0).monotonic_ms, 0U);
}

// Each aligned wake-up is logged with its wait; an interval of 0 has none.
TEST(TimeAlign, TickIsLoggedWithIntervalWaitAndDeadline) {
    constexpr uint64_t kNsPerMs = 1000000;
    const uint64_t noon_ns = 1614945600000ULL * kNsPerMs;  // 2021-03-05 12:00:00 since 1970
    qn_init_logging(true);
    std::string log;
    {
        varnik_test::ConsoleCapture console;
        qn_time_aligned_tick({noon_ns + 12345 * kNsPerMs, 5000 * kNsPerMs}, 20000);
        qn_time_aligned_tick({noon_ns, 5000 * kNsPerMs}, 0);
        log = console.text();
    }
    qn_init_logging(false);
    EXPECT_EQ(log, "[INFO] interval 20000, diff 7655, next 12655\n");
}

// On the agent's own clocks: sleeping to the tick wakes on or after its
// boundary, every time, and no later than the scheduler allows.
TEST(TimeAlign, SleepingToTheTickWakesOnTheWallClocksBoundary) {
    for (int i = 0; i < 40; ++i) {
        const QnAlignedTick tick = qn_time_aligned_tick(qn_time_read_clocks(), 7);
        qn_sleep_until_monotonic_ms(tick.monotonic_ms);
        const QnClockReading woke = qn_time_read_clocks();
        EXPECT_GE(woke.monotonic_ns, tick.monotonic_ms * 1000000);
        EXPECT_GE(woke.wall_ns / 1000000 + kUnixEpochMs1601, tick.wall_ms) << "woke before the boundary";
    }
}

TEST(TimeClock, MonotonicStampMapsToTheWallClock) {
    const uint64_t mono = qni_time_monotonic_100ns();
    const uint64_t wall = qn_time_since_win_epoch_100ns();
    const uint64_t mapped = qn_time_convert_to_win_epoch_100ns(mono);
    EXPECT_LT(mapped > wall ? mapped - wall : wall - mapped, 10000000ULL);
    EXPECT_EQ(qn_time_convert_to_win_epoch_100ns(uint64_t{0}), 0U);
    EXPECT_NEAR(qn_time_convert_to_unix_epoch_sec(mono), static_cast<double>(time(nullptr)), 2.0);
    EXPECT_EQ(qni_time_diff_us(0), 0U);
    EXPECT_LT(qni_time_diff_us(mono), 10000000U);
    EXPECT_NEAR(static_cast<double>(qn_time_systime_ms() / 1000 - kUnixEpochMs1601 / 1000),
                static_cast<double>(time(nullptr)), 2.0);
}

std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

TEST(TimeSleep, SignalDoesNotShortenTheSleep) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_signal;  // no SA_RESTART: nanosleep sees EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    g_signals = 0;
    const pthread_t sleeper = pthread_self();
    std::thread poker([sleeper] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(sleeper, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    qn_sleep_ms(400);
    const auto slept = std::chrono::steady_clock::now() - start;
    poker.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(g_signals.load(), 1);
    EXPECT_GE(slept, std::chrono::milliseconds(400));
    EXPECT_LT(slept, std::chrono::milliseconds(2000));
}

}  // namespace
