// Shared by the collector API and upload tests: temporary directories, the
// agent's settings pointed at a local collector, console capture, a fake clock
// and a child run with a private /tmp.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/child_wait.h"
#include "support/console_capture.h"
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qn_collection_path.h"
#include "daemon/qn_collector.h"
#include "daemon/qn_config.h"
#include "daemon/qn_data_collection.h"
#include "foundation/qn_logging.h"
#include "logdata/qn_log_monitor.h"
#include "local_collector.h"
#include "support/read_file.h"
#include "support/rerun_self.h"
#include "support/temp_dir.h"

namespace platform_link_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void set_text(char* field, size_t size, const std::string& value) { snprintf(field, size, "%s", value.c_str()); }
#define PL_SET_TEXT(field, value) ::platform_link_test::set_text(field, sizeof field, value)

using varnik_test::read_all;

inline void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

using varnik_test::TempDir;

// The settings a test of the platform link starts from: the collector's front
// end and receiver, its identity, no certificate check, no pauses.
inline void point_settings_at(const local_collector::LocalCollector& c, const fs::path& data_dir,
                              const fs::path& keep_dir) {
    qn_config_update([&](collect_config& cfg) {
        PL_SET_TEXT(cfg.URLfront, c.front());
        PL_SET_TEXT(cfg.URL, c.data_url());
        PL_SET_TEXT(cfg.CollectorKey, c.options().collector_key);
        PL_SET_TEXT(cfg.CollectorID, c.options().collector_id);
        PL_SET_TEXT(cfg.Tenant, c.options().tenant);
        PL_SET_TEXT(cfg.hostname, "testhost");
        PL_SET_TEXT(cfg.DataDir, data_dir.string());
        PL_SET_TEXT(cfg.DataKeepDir, keep_dir.string());
        for (char* f : {cfg.Proxy_Server, cfg.Proxy_Port, cfg.Proxy_Username, cfg.Proxy_Password}) f[0] = '\0';
        cfg.RequireWebCert = false;
        cfg.NetworkTimeout = 10;
        cfg.ThrottleTime = 0;
        cfg.DataKeep = 1;
        cfg.UploadNewestFirst = false;
        cfg.DiskSpacePruneOld = true;
        cfg.DiskSpace = 50;
        cfg.DiskSpaceTime = 72;
    });
    g_collector_loop_state = CollectorLoopState{};
}

// One local collector for a whole suite; each test takes what is left unread.
class CollectorSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qn_init_logging(true);  // the agent's lines then stand in the output of a failed test
        // One inline command: the sample configuration's script download would
        // add a request to the sequences these tests check.
        local_collector::Options options;
        options.polled_config =
            "{\"commands\": [{\"name\": \"uptime\", \"interval\": \"60\", \"username\": \"default\", "
            "\"script\": \"uptime\"}]}\n";
        collector = new local_collector::LocalCollector(options);
        ASSERT_TRUE(collector->start());
    }
    static void TearDownTestSuite() {
        delete collector;
        collector = nullptr;
        qn_init_logging(false);
    }
    // A log configuration answered during the test starts the log threads:
    // they must not run on into later tests (a forked child would carry them).
    void TearDown() override { stop_log_threads(); }
    static void drain() {
        while (collector->wait_next(0ms)) {
        }
    }
    static inline local_collector::LocalCollector* collector = nullptr;
};


// A clock the test moves by hand; sleeps are recorded, not slept.
struct FakeClock {
    static inline uint64_t mono = 1000;
    static inline std::atomic<time_t> wall{1766300000};
    static inline std::vector<uint64_t> sleeps;
    CollectorClock saved = g_collector_clock;
    FakeClock() {
        mono = 1000;
        wall = 1766300000;
        sleeps.clear();
        g_collector_clock = {[] { return mono; }, [] { return wall.load(); },
                             [](uint64_t ms) {
                                 sleeps.push_back(ms);
                                 mono += ms / 1000;
                             }};
    }
    ~FakeClock() { g_collector_clock = saved; }
};

// Runs the disabled test `filter` of this program in a fresh exec whose /tmp
// is a private tmpfs, so fixed paths there are the child's own. Returns the
// child's exit status.
inline int run_with_private_tmp(const std::string& filter) { return varnik_test::rerun_with_private_tmp(filter); }

// The data cache paths are built once per process from DataDir, so every test
// of the upload side shares one data directory and empties it first.
inline const fs::path& shared_root() {
    static TempDir dir("qn-data");
    return dir.path;
}
inline fs::path shared_data_dir() { return shared_root() / "data"; }
inline fs::path shared_keep_dir() { return shared_root() / "keep"; }

inline void empty_dir(const fs::path& d) {
    std::error_code ec;
    fs::remove_all(d, ec);
    fs::create_directories(d);
}

inline std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline bool can_use_namespaces() { return geteuid() == 0; }

}  // namespace platform_link_test
