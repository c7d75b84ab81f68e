#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "daemon/qn_collector.h"
#include "daemon/qn_collector_api.h"
#include "daemon/qn_data_collection.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_path_utils.h"
#include "platform_link_support.h"

using namespace local_collector;
using namespace platform_link_test;

namespace {

fs::path data_dir() { return shared_data_dir(); }

void allocate(const fs::path& path, off_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fallocate(fd, 0, bytes), 0);
    close(fd);
}

class CollectorLoopTest : public CollectorSuite {
protected:
    void SetUp() override {
        empty_dir(data_dir());
        empty_dir(shared_keep_dir());
        point_settings_at(*collector, data_dir(), shared_keep_dir());
        g_collection_path.config_file = (shared_root() / "varnik.conf").string();
        write_file(g_collection_path.config_file, "CollectorID 4711\n");
        std::fill(std::begin(g_server_requests), std::end(g_server_requests), 0);
        drain();
    }
    std::vector<std::string> published_system_files() const {
        std::vector<std::string> out;
        for (const auto& n : entries(data_dir()))
            if (n.rfind("varnik-", 0) == 0 && n.find(".sys.json") != std::string::npos) out.push_back(n);
        return out;
    }
    FakeClock clock;
};

TEST_F(CollectorLoopTest, PurgeRemovesEveryUploadEntryAndWritesOneSystemFile) {
    fs::create_directories(data_dir() / "varnik-2026-12-21-H10-M00-S01-US000001");
    write_file(data_dir() / "varnik-2026-12-21-H10-M00-S02-US000002-1.bin", "L");
    write_file(data_dir() / ".varnik-2026-12-21-H10-M00-S03-US000003.sys.json", "{}");
    write_file(data_dir() / "notes", "keep");
    g_server_requests[10] = 1;
    qn_collector_purge_uploads();
    EXPECT_EQ(g_server_requests[10], 0);
    const auto names = entries(data_dir());
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], ".varnik-2026-12-21-H10-M00-S03-US000003.sys.json");
    EXPECT_EQ(names[1], "notes");
    EXPECT_EQ(published_system_files().size(), 1u);

    // Nothing to remove: no new system file.
    fs::remove(data_dir() / names[2]);
    g_server_requests[10] = 1;
    qn_collector_purge_uploads();
    EXPECT_TRUE(published_system_files().empty());
}

TEST_F(CollectorLoopTest, PruneRemovesOldestForSpaceThenForAge) {
    const uint64_t base = qn_calc_dir_usage(data_dir().string());
    qn_config_edit().DiskSpace = 1;
    qn_config_edit().DiskSpaceTime = 72;
    const char* oldest = "varnik-2026-12-21-H00-M00-S00-US000000";
    const char* middle = "varnik-2026-12-21-H01-M00-S00-US000000.sys.json";
    const char* newest = "varnik-2026-12-21-H02-M00-S00-US000000-2.bin";
    for (const char* n : {oldest, middle, newest}) allocate(data_dir() / n, 400 * 1024);
    write_file(data_dir() / "varnik-0.sys.json", "{}");
    ASSERT_GT(qn_calc_dir_usage(data_dir().string()), 1048576u);
    (void)base;
    // 2026-12-21 00:00 UTC is 1797811200: the middle entry is 73 h old, the newest exactly 72 h.
    FakeClock::wall = 1797811200 + 74 * 3600;
    qn_collector_prune_data_dir();
    // varnik-0.sys.json sorts first and is small: the space step removes it before the oldest data.
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>({newest}));
}

TEST_F(CollectorLoopTest, AgeStepKeepsEntriesWithoutATimeAndStopsAtTheLimit) {
    qn_config_edit().DiskSpace = 1000;
    qn_config_edit().DiskSpaceTime = 72;
    const char* old = "varnik-2026-12-21-H00-M00-S00-US000000";
    const char* at_limit = "varnik-2026-12-21-H01-M00-S00-US000000";
    const char* newer = "varnik-2026-12-21-H01-M30-S00-US000000";
    for (const char* n : {old, at_limit}) fs::create_directories(data_dir() / n);
    write_file(data_dir() / "varnik-0.sys.json", "{}");
    write_file(data_dir() / newer, "x");
    FakeClock::wall = 1797811200 + 73 * 3600 + 59 * 60;  // old: 73 h 59 min, at_limit: 72 h 59 min
    qn_collector_prune_data_dir();
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>({"varnik-0.sys.json", at_limit, newer}));
}

// Hundreds of entries over the limit: the directory is measured once and each
// removal subtracts what it freed, so the limit line comes once, and the
// per-removal lines are throttled (the fake clock stands still: one line, then a count).
TEST_F(CollectorLoopTest, PruneMeasuresOnceAndThrottlesItsLines) {
    qn_config_edit().DiskSpace = 1;
    qn_config_edit().DiskSpaceTime = 100000;
    for (int i = 0; i < 400; ++i) {
        char name[64];
        snprintf(name, sizeof name, "varnik-2026-12-21-H00-M%02d-S%02d-US%06d", i / 60, i % 60, i);
        allocate(data_dir() / name, 8192);
    }
    qn_init_logging(true);
    std::string out;
    {
        varnik_test::ConsoleCapture console;
        qn_collector_prune_data_dir();
        out = console.text();
    }
    qn_init_logging(false);
    ASSERT_LE(qn_calc_dir_usage(data_dir().string()), 1048576u);
    EXPECT_GT(entries(data_dir()).size(), 50u);  // the limit, not more, decided how many went
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("MB are allowed for the agent but"), 1u) << out;
    EXPECT_EQ(count("DiskSpacePruneOld - DiskSpace - removed old data - "), 2u) << out;
    EXPECT_EQ(count(" more entries"), 1u) << out;
}

// A signal that comes during a long prune is handled between two removals.
TEST_F(CollectorLoopTest, PruneHandlesPendingSignalsBetweenRemovals) {
    qn_config_edit().DiskSpace = 1;
    for (int i = 0; i < 200; ++i) {
        char name[64];
        snprintf(name, sizeof name, "varnik-2026-12-21-H01-M%02d-S%02d-US%06d", i / 60, i % 60, i);
        allocate(data_dir() / name, 8192);
    }
    FakeClock::wall = 1797811200 + 3600;
    g_pending_signals[SIGHUP] = 1;
    qn_collector_prune_data_dir();
    EXPECT_EQ(g_pending_signals[SIGHUP].load(), 0);
}

// A shut-down signal that comes during a long prune ends the agent before the
// next removal: SIGTERM is not held by the rest of the prune, and what it did
// not reach stays for the next start.
TEST_F(CollectorLoopTest, PruneEndsAtAPendingShutDownWithTheEntriesLeft) {
    qn_config_edit().DiskSpace = 1;
    // The shut-down removes the pidfile: it must look in the test's own directory.
    snprintf(qn_config_edit().head.piddir, sizeof qn_config->head.piddir, "%s", shared_root().c_str());
    for (int i = 0; i < 200; ++i) {
        char name[64];
        snprintf(name, sizeof name, "varnik-2026-12-21-H02-M%02d-S%02d-US%06d", i / 60, i % 60, i);
        allocate(data_dir() / name, 8192);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const varnik_test::ChildrenTempDir child_tmp;
    // The child is a fresh run of this test with data directories of its own:
    // it is handed this one, so that what its prune removed is seen here.
    constexpr const char* kParentDir = "VARNIK_TEST_PRUNE_DIR";
    setenv(kParentDir, data_dir().c_str(), 0);
    EXPECT_EXIT(
        {
            snprintf(qn_config_edit().DataDir, sizeof qn_config->DataDir, "%s", getenv(kParentDir));
            g_pending_signals[SIGTERM] = 1;
            qn_collector_prune_data_dir();
            _exit(1);  // the prune ran on to its end
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv(kParentDir);
    EXPECT_EQ(entries(data_dir()).size(), 200u);
}

TEST_F(CollectorLoopTest, FileRequestSendsTheFileOrTheReason) {
    qn_init_logging(true);
    const fs::path wanted = shared_root() / "wanted.txt";
    write_file(wanted, "WANTED");
    struct Case {
        std::string path;
        const char* field;
        std::string value;
        const char* part_bytes;
        const char* log;  // the line the console shows, empty for none
    };
    const Case cases[] = {
        {wanted.string(), "file_request", "success", "WANTED", ""},
        {"/nonexistent/varnik.tags", "error_msg", "Can't open /nonexistent/varnik.tags: No such file or directory",
         "CollectorID 4711\n", "[INFO] Can't open /nonexistent/varnik.tags"},
        {"/nonexistent/other", "error_msg", "Can't open /nonexistent/other: No such file or directory",
         "CollectorID 4711\n", "[ ERR] Can't open /nonexistent/other"},
        {shared_root().string(), "error_msg", "Expected File. " + shared_root().string() + " is a directory.",
         "CollectorID 4711\n", ""},
        // The answer is the path with its line end, which names no file.
        {wanted.string() + "\n", "error_msg", "Can't open " + wanted.string() + "\n: No such file or directory",
         "CollectorID 4711\n", "[ ERR] Can't open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        snprintf(g_requested_file_path, sizeof g_requested_file_path, "%s", c.path.c_str());
        varnik_test::ConsoleCapture console;
        qn_collector_serve_file_request();
        const std::string out = console.text();
        auto r = collector->wait_for(Endpoint::Upload, 5s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->field(c.field), c.value);
        ASSERT_FALSE(r->parts.empty());
        EXPECT_EQ(r->parts[0].name, "file");
        EXPECT_EQ(r->parts[0].content, c.part_bytes);
        if (*c.log) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        }
    }
    qn_init_logging(false);
}

// ---- Whole iterations under the fake clock ----

std::string real_host_name() {
    char host[260];
    return agent_utils::qn_gethostname(host, sizeof host) == 0 ? host : "";
}

class CollectorLoopIterationTest : public CollectorLoopTest {
protected:
    void SetUp() override {
        CollectorLoopTest::SetUp();
        PL_SET_TEXT(qn_config_edit().hostname, real_host_name());
        g_collection_path.log_config_file = (shared_root() / "varnik_log.conf").string();
        g_collection_path.init_file = (shared_root() / "varnik.init").string();
        g_upload_app_config_init = 0;
        qn_data_cache_init();
        timers = {FakeClock::mono + 120, FakeClock::mono + 60, FakeClock::mono + 3600};
        first = collector->requests().size();
    }
    std::vector<Endpoint> endpoints_since_start() const {
        std::vector<Endpoint> out;
        for (const auto& r : collector->requests())
            if (r.seq > first) out.push_back(r.endpoint);
        return out;
    }
    size_t count(Endpoint e) const {
        const auto all = endpoints_since_start();
        return static_cast<size_t>(std::count(all.begin(), all.end(), e));
    }
    void iterate(int n) {
        for (int i = 0; i < n; ++i) qn_collector_loop_iteration(timers);
    }
    CollectorLoopTimers timers{};
    size_t first = 0;
};

TEST_F(CollectorLoopIterationTest, TimersFollowTheClock) {
    const uint64_t start = FakeClock::mono;
    timers.next_time = start + 2;
    iterate(241);  // one second each
    EXPECT_EQ(count(Endpoint::Alive), 2u);  // at 120 s and 240 s
    EXPECT_EQ(count(Endpoint::TimeUpdate), 1u);
    EXPECT_EQ(timers.next_alive, start + 360);
    EXPECT_EQ(timers.next_hostname, start + 300);
    EXPECT_EQ(timers.next_time, start + 2 + 3600);
    EXPECT_EQ(FakeClock::sleeps.size(), 241u);
    EXPECT_EQ(FakeClock::sleeps.front(), 1000u);
    EXPECT_TRUE(published_system_files().empty());
}

TEST_F(CollectorLoopIterationTest, GoodPassPushesAliveBackAndSendsTheInitFile) {
    collector->set_default(Endpoint::Upload, Answer{});
    write_file(data_dir() / "varnik-2026-12-21-H10-M00-S02-US000002.sys.json", "{}");
    write_file(g_collection_path.init_file, "INIT");
    g_upload_app_config_init = 1;
    timers.next_alive = FakeClock::mono;
    const uint64_t now = FakeClock::mono;
    iterate(1);
    EXPECT_EQ(count(Endpoint::Alive), 0u);
    EXPECT_EQ(timers.next_alive, now + 120);
    EXPECT_EQ(endpoints_since_start(), std::vector<Endpoint>({Endpoint::Upload, Endpoint::Init}));
    EXPECT_EQ(g_upload_app_config_init, 0);

    // A failed pass does not push it back.
    write_file(data_dir() / "varnik-2026-12-21-H10-M00-S03-US000003.sys.json", "{}");
    collector->set_default(Endpoint::Upload, status_answer(404));
    timers.next_alive = FakeClock::mono;
    iterate(1);
    EXPECT_EQ(count(Endpoint::Alive), 1u);
    EXPECT_EQ(g_collector_loop_state.upload_next, FakeClock::mono - 1 + 20);
    // Until then no pass runs.
    iterate(5);
    EXPECT_EQ(count(Endpoint::Upload), 2u);
}

TEST_F(CollectorLoopIterationTest, HostNameChangeWritesOneSystemFileAndIsUsedAfter) {
    collector->set_default(Endpoint::Upload, Answer{});
    PL_SET_TEXT(qn_config_edit().hostname, "old-name");
    timers.next_hostname = FakeClock::mono;
    iterate(1);
    EXPECT_EQ(qn_config->hostname, real_host_name());
    auto sent = collector->requests();
    std::vector<RecordedRequest> uploads;
    for (const auto& r : sent)
        if (r.seq > first && r.endpoint == Endpoint::Upload) uploads.push_back(r);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].field("filename")->find(".sys.json"), std::string::npos);
    EXPECT_EQ(uploads[0].field("host_name"), real_host_name());
    iterate(61);
    EXPECT_EQ(count(Endpoint::Upload), 1u);
}

TEST_F(CollectorLoopIterationTest, FailedPassPrunesOnlyWithDiskSpacePruneOld) {
    collector->set_default(Endpoint::Upload, status_answer(404));
    const char* old = "varnik-2026-12-21-H00-M00-S00-US000000.sys.json";
    FakeClock::wall = 1797811200 + 100 * 3600;
    for (bool prune : {false, true}) {
        SCOPED_TRACE(prune);
        qn_config_edit().DiskSpacePruneOld = prune;
        g_collector_loop_state.upload_next = 0;
        write_file(data_dir() / old, "{}");
        iterate(1);
        EXPECT_EQ(fs::exists(data_dir() / old), !prune);
    }
}

// A back-off of any length (here a Retry-After that held the uploads) never
// stops the prune: it runs every 10 s and the disk limits hold.
TEST_F(CollectorLoopIterationTest, PruneRunsOnItsOwnScheduleWhileUploadsAreHeld) {
    qn_config_edit().DiskSpace = 1;
    g_collector_loop_state.upload_next = FakeClock::mono + 86400;
    FakeClock::wall = 1797811200 + 3600;
    auto fill = [&](int hour) {
        for (int i = 0; i < 3; ++i) {
            char name[64];
            snprintf(name, sizeof name, "varnik-2026-12-21-H%02d-M00-S%02d-US000000", hour, i);
            allocate(data_dir() / name, 600 * 1024);
        }
    };
    fill(0);
    iterate(1);
    EXPECT_LE(qn_calc_dir_usage(data_dir().string()), 1048576u);
    EXPECT_EQ(count(Endpoint::Upload), 0u);
    // New data over the limit goes at the next prune, 10 s after the last.
    fill(1);
    iterate(9);
    EXPECT_GT(qn_calc_dir_usage(data_dir().string()), 1048576u);
    iterate(1);
    EXPECT_LE(qn_calc_dir_usage(data_dir().string()), 1048576u);
    // Also while passes succeed but a data back-off keeps the entries.
    g_collector_loop_state.upload_next = 0;
    g_collector_loop_state.upload_next_data = FakeClock::mono + 86400;
    collector->set_default(Endpoint::Upload, Answer{});
    fill(2);
    iterate(10);
    EXPECT_LE(qn_calc_dir_usage(data_dir().string()), 1048576u);
    EXPECT_EQ(count(Endpoint::Upload), 0u);
}

TEST_F(CollectorLoopIterationTest, RequestsAreServedInTheirOrder) {
    const fs::path wanted = shared_root() / "wanted.txt";
    write_file(wanted, "W");
    Answer path;
    path.body = wanted.string();
    collector->set_default(Endpoint::RequestFilePath, path);
    collector->set_default(Endpoint::Upload, Answer{});
    collector->script(Endpoint::Config, status_answer(304));
    g_collector_loop_state.upload_next = FakeClock::mono + 1000;  // no pass in this test
    for (int flag : {2, 4, 5, 6, 7}) g_server_requests[flag] = 1;
    iterate(1);
    EXPECT_EQ(endpoints_since_start(),
              std::vector<Endpoint>({Endpoint::Config, Endpoint::PolledDataSync, Endpoint::LogConfig,
                                     Endpoint::RequestFilePath, Endpoint::Upload, Endpoint::RequestFilePath,
                                     Endpoint::Upload}));
    for (int i = 0; i < 11; ++i) EXPECT_EQ(g_server_requests[i], 0) << i;
    EXPECT_TRUE(fs::exists(g_collection_path.log_config_file));
}

TEST_F(CollectorLoopIterationTest, PolledConfigRequestStaysUntilAnswered) {
    g_collector_loop_state.upload_next = FakeClock::mono + 1000;
    collector->script(Endpoint::PolledDataSync, status_answer(500));
    collector->script(Endpoint::PolledDataSync, status_answer(304));
    g_server_requests[4] = 1;
    iterate(1);
    EXPECT_EQ(g_server_requests[4], 1);
    iterate(1);
    EXPECT_EQ(g_server_requests[4], 0);
    EXPECT_EQ(count(Endpoint::PolledDataSync), 2u);
}

TEST_F(CollectorLoopIterationTest, SystemFileRequestRepublishesOrActivates) {
    g_collector_loop_state.upload_next = FakeClock::mono + 1000;
    g_server_requests[1] = 1;
    iterate(1);
    EXPECT_EQ(g_server_requests[1], 0);
    // No active file yet: the new one becomes active and is republished too.
    auto files = published_system_files();
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    EXPECT_EQ(files[0], "varnik-0.sys.json");
    EXPECT_TRUE(fs::exists(qn_data_cache_get_sysfile_name()));

    fs::remove(data_dir() / files[0]);
    fs::remove(data_dir() / files[1]);
    g_server_requests[1] = 1;
    iterate(1);
    files = published_system_files();
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    EXPECT_EQ(files[0], "varnik-0.sys.json");
}

// The version check stores its package in /tmp: it runs with a private /tmp.
TEST(DISABLED_VersionRequestChild, FailedCheckIsRepeatedAnd304IsNot) {
    LocalCollector c;
    ASSERT_TRUE(c.start());
    empty_dir(shared_data_dir());
    point_settings_at(c, shared_data_dir(), shared_keep_dir());
    PL_SET_TEXT(qn_config_edit().hostname, real_host_name());
    FakeClock clock;
    g_collector_loop_state.upload_next = FakeClock::mono + 1000;
    c.script(Endpoint::Version, status_answer(500));
    c.script(Endpoint::Version, status_answer(304));
    g_server_requests[3] = 1;
    CollectorLoopTimers t{FakeClock::mono + 120, FakeClock::mono + 60, FakeClock::mono + 3600};
    qn_collector_loop_iteration(t);
    EXPECT_EQ(g_server_requests[3], 1);
    qn_collector_loop_iteration(t);
    EXPECT_EQ(g_server_requests[3], 0);
    qn_collector_loop_iteration(t);
    size_t checks = 0;
    for (const auto& r : c.requests()) checks += r.endpoint == Endpoint::Version;
    EXPECT_EQ(checks, 2u);
}

TEST(VersionRequest, FailedCheckIsRepeatedAnd304IsNot) {
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root";
    EXPECT_EQ(run_with_private_tmp("DISABLED_VersionRequestChild.*"), 0);
}

}  // namespace
