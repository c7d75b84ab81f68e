// The details thread's windows through its clock seam: which files of a
// window are published, with and without StreamLogs, and what a stop drops.
#include "logdata/qn_log_details.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "exchange/qn_details.h"
#include "exchange/qn_shm_utils_common.h"
#include "log_test_support.h"
#include "support/sandbox_harness.h"
#include "recwriter.h"

namespace {

using namespace log_test;
using namespace std::chrono_literals;

// Ring records the fake sleep writes when the fake clock reaches a second.
struct Traffic {
    int64_t at;
    std::vector<std::string> texts;
};

std::atomic<int64_t> g_now{0};
std::atomic<bool> g_done{false};
recwriter::Segment g_ring;
const std::vector<Traffic>* g_traffic = nullptr;
constexpr int64_t kEnd = 65;

int64_t fake_now() { return g_now.load(); }

// Each poll moves the clock one second on and writes that second's records.
void fake_sleep(uint64_t /*ms*/) {
    if (g_now.load() >= kEnd) {
        g_done = true;
        std::this_thread::sleep_for(2ms);
        return;
    }
    const int64_t now = ++g_now;
    for (const Traffic& t : *g_traffic)
        if (t.at == now)
            for (const std::string& text : t.texts) recwriter::ring_text(g_ring, 2, 77, text);
}

// The thread's own wait, watched: how long it was asked to wait, and that it waits.
DetailsClock g_real_clock{};
std::atomic<uint64_t> g_asked_ms{0};
std::atomic<bool> g_waiting{false};

void watched_wait(uint64_t ms) {
    g_asked_ms = ms;
    g_waiting = true;
    g_real_clock.sleep_ms(ms);
}

class DetailsThread : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        mem.assign(QN_SHM_DETAIL_SIZE, 0);
        g_ring = {mem.data(), mem.size(), true};
        recwriter::wr64(mem.data(), 3);
        recwriter::wr64(mem.data() + 0x28, 0x1FFFA0);
        qn_detailSeg[DETAIL_SQL].store(mem.data());
        saved_clock = g_details_clock;
        g_real_clock = saved_clock;
        g_details_clock = {fake_now, fake_sleep};
        g_now = 0;
        g_done = false;
    }
    void TearDown() override {
        stop_log_threads();
        g_details_clock = saved_clock;
        qn_detailSeg[DETAIL_SQL].store(nullptr);
        LogFixture::TearDown();
    }
    // Runs a details source with a limit of 2 events per file through the traffic.
    std::vector<std::vector<std::string>> run(bool stream_logs, const std::vector<Traffic>& traffic, std::string* log) {
        qn_config_update([&](collect_config& c) {
            c.StreamLogs = stream_logs;
            c.EventPollingInterval = 1000;
        });
        g_traffic = &traffic;
        const std::string path = dir + "/varnik_log.conf";
        write_file(path, R"([{"type": "QNSQL", "id": "9", "limit": "2", "source": "sqlsrc"}])");
        LogCapture capture;
        start_log_threads(path.c_str());
        EXPECT_TRUE(varnik_test::wait_until([] { return g_done.load(); }, 20s));
        stop_log_threads();
        *log = capture.text();
        std::vector<std::vector<std::string>> files;
        for (UploadDoc doc : take_uploads(data_dir)) files.push_back(texts(doc.events[9]));
        return files;
    }
    std::vector<uint8_t> mem;
    DetailsClock saved_clock{};
};

// Three records at 10 s fill a file and start the next; two more at 20 s fill
// that one; one at 61 s is still in the open file when the thread stops.
const std::vector<Traffic> kTraffic = {
    {10, {"e1", "e2", "e3"}}, {20, {"e4", "e5"}}, {61, {"e6"}}};

}  // namespace

TEST_F(DetailsThread, WithoutStreamLogsAWindowPublishesItsFirstFullFileOnly) {
    std::string log;
    const auto files = run(false, kTraffic, &log);
    // Window 1: e1 e2 published; e3 e4 dropped when full; e5 dropped at the window's end.
    // Window 2: the file open at the stop (e6) is not published.
    EXPECT_EQ(files, (std::vector<std::vector<std::string>>{{"e1", "e2"}}));
    EXPECT_NE(log.find("events dropped with their file"), std::string::npos) << log;
}

TEST_F(DetailsThread, WithStreamLogsEveryFullFileAndEachWindowEndIsPublished) {
    std::string log;
    const auto files = run(true, kTraffic, &log);
    EXPECT_EQ(files, (std::vector<std::vector<std::string>>{{"e1", "e2"}, {"e3", "e4"}, {"e5"}}));
}

TEST_F(DetailsThread, NoThreadWithoutPollingInterval) {
    qn_config_update([](collect_config& c) { c.EventPollingInterval = 0; });
    LogCapture capture;
    log_data source{};
    source.type = LOG_TYPE_SQL_DETAILS;
    EXPECT_EQ(qn_log_details_thread(&source), nullptr);
    EXPECT_EQ(qn_log_details_thread(nullptr), nullptr);
    const std::string text = capture.text();
    EXPECT_NE(text.find("shm detail data collection off"), std::string::npos) << text;
    EXPECT_NE(text.find("Bad arguments to qn_log_details_thread"), std::string::npos) << text;
}

TEST_F(DetailsThread, OnlyTheFirstSourceOfARingGetsAReader) {
    qn_config_update([](collect_config& c) { c.EventPollingInterval = 1000; });
    const std::vector<Traffic> none;
    g_traffic = &none;
    const std::string path = dir + "/varnik_log.conf";
    write_file(path, R"([{"type": "QNSQL", "id": "1", "limit": "0", "source": "a"},)"
                     R"( {"type": "MRSQL", "id": "2", "limit": "0", "source": "b"}])");
    LogCapture capture;
    start_log_threads(path.c_str());
    stop_log_threads();
    const std::string text = capture.text();
    EXPECT_NE(text.find("log source 2 shares its ring"), std::string::npos) << text;
}

// Whatever the interval, a stop ends the thread's wait at once: the main
// thread joins it within its current step, not after the interval. The
// interval itself is held to 1 s to 1 h, and an interval out of bounds is said.
TEST_F(DetailsThread, AStopEndsTheWaitOfAnyPollingIntervalAtOnce) {
    struct Case {
        int configured;
        uint64_t waited_ms;
        bool reported;
    };
    constexpr Case kCases[] = {
        {-1, 1000, true}, {INT_MAX, 3600000, true}, {3600000, 3600000, false}, {5, 1000, true}};
    const std::vector<Traffic> none;
    g_traffic = &none;
    const std::string path = dir + "/varnik_log.conf";
    write_file(path, R"([{"type": "QNSQL", "id": "9", "limit": "0", "source": "sqlsrc"}])");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.configured);
        qn_config_update([&](collect_config& cfg) { cfg.EventPollingInterval = c.configured; });
        g_details_clock = {g_real_clock.now_s, watched_wait};
        g_waiting = false;
        g_asked_ms = 0;
        LogCapture capture;
        start_log_threads(path.c_str());
        ASSERT_EQ(qn_log_monitor().log_threads.size(), 2u);
        const pthread_t details = qn_log_monitor().log_threads[1];
        ASSERT_TRUE(varnik_test::wait_until([] { return g_waiting.load(); }, 20s));
        // A wait that the stop did not end would hold the join for up to an
        // hour: past a minute it is failed, and cancelled so the test ends.
        std::future<void> stopped = std::async(std::launch::async, stop_log_threads);
        const bool at_once = stopped.wait_for(60s) == std::future_status::ready;
        if (!at_once) pthread_cancel(details);
        stopped.get();
        EXPECT_TRUE(at_once);
        EXPECT_EQ(g_asked_ms.load(), c.waited_ms);
        const std::string text = capture.text();
        EXPECT_EQ(text.find("EventPollingInterval " + std::to_string(c.configured) + " ms is outside 1000 to 3600000: "
                            "polling every " + std::to_string(c.waited_ms) + " ms") != std::string::npos,
                  c.reported)
            << text;
    }
}
