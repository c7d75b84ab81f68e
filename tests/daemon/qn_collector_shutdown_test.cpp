// The whole agent in the sandbox beside the local collector, told to stop with
// SIGTERM while it is busy: a stalled upload (with the default time-out and
// with NetworkTimeout 0), a prune of 5,000 entries, and the sleep of a
// collection thread with 120 s periods. Each must end within 2 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "local_collector.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 8443;
const std::string kDataDir = "/opt/varnik/data";
// What the agent must meet; the machine is shared, but the figures measured are far below it.
constexpr auto kShutDownLimit = 2000ms;

std::string settings_text(const std::string& extra) {
    return "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
           "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\nDataKeep 0\n" +
           extra;
}

class ShutDownTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the network namespace";
    }
    // `extra` goes into both the local settings and the served ones.
    void start(const std::string& extra) {
        run = std::make_unique<AgentWithCollector>(settings_text(extra), settings_text("CollectorID 4711\n" + extra),
                                                   kPort);
        ASSERT_GT(run->inner, 0);
        ASSERT_TRUE(run->start_collector());
    }
    void start_agent() {
        run->start_agent();
        ASSERT_TRUE(run->agent->wait_for_output("Starting varnikd loop", 30s)) << run->agent->out();
    }
    // Sends SIGTERM through the pidfile and returns how long the agent took to end.
    std::chrono::milliseconds terminate_and_time(const char* what) {
        const pid_t pid = run->agent_pid();
        EXPECT_GT(pid, 0);
        if (pid <= 0) return 0ms;
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(kill(pid, SIGTERM), 0);
        const int status = run->agent->wait_exit(60s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        EXPECT_EQ(status, 0) << run->agent->out();
        EXPECT_NE(run->agent->out().find("Quendrel Agent Exiting"), std::string::npos);
        printf("shut-down %s: %lld ms after SIGTERM\n", what, static_cast<long long>(took.count()));
        RecordProperty(std::string("shutdown_ms_") + what, std::to_string(took.count()));
        return took;
    }
    std::unique_ptr<AgentWithCollector> run;
};

Answer stalled() {
    Answer a;
    a.delay = 300s;  // the collector takes the upload and never answers in the test's time
    return a;
}

TEST_F(ShutDownTest, DuringAnUnansweredUpload) {
    for (const char* timeout : {"", "NetworkTimeout 0\n"}) {
        SCOPED_TRACE(*timeout ? timeout : "default time-out");
        start(timeout);
        run->collector->set_default(Endpoint::Upload, stalled());
        start_agent();
        ASSERT_TRUE(run->collector->wait_for(Endpoint::Upload, 30s)) << run->agent->out();
        std::this_thread::sleep_for(300ms);  // well into the wait for the answer
        EXPECT_LT(terminate_and_time(*timeout ? "stalled-upload-timeout-0" : "stalled-upload"), kShutDownLimit);
        EXPECT_NE(run->agent->out().find("transfer stopped: the agent is shutting down"), std::string::npos)
            << run->agent->out();
        run.reset();
    }
}

TEST_F(ShutDownTest, DuringAPruneOfFiveThousandEntries) {
    // Entries of early December: over the 1 MB limit and older than 72 h.
    start("DiskSpace 1\nDiskSpaceTime 72\n");
    const std::string block(4096, 'd');
    for (int i = 0; i < 5000; ++i) {
        char name[96];
        snprintf(name, sizeof name, "/varnik-2026-12-01-H%02d-M%02d-S%02d-US%06d", i / 3600, i / 60 % 60, i % 60, i);
        run->sandbox.put_file(kDataDir + name + "/datafile.json", block);
    }
    run->collector->set_default(Endpoint::Upload, status_answer(404));
    start_agent();
    ASSERT_TRUE(run->agent->wait_for_output("DiskSpacePruneOld - DiskSpace - removed old data", 60s))
        << run->agent->out();
    EXPECT_LT(terminate_and_time("prune-5000"), kShutDownLimit);
}

TEST_F(ShutDownTest, DuringTheSleepOfLongCollectPeriods) {
    start("CollectPeriod 120\nNIPDPeriod 120\n");
    run->collector->set_default(Endpoint::Upload, Answer{});
    start_agent();
    // The collection thread wrote its system file and sleeps towards its next tick.
    ASSERT_TRUE(run->collector->wait_for(Endpoint::Upload, 30s)) << run->agent->out();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(terminate_and_time("collect-period-120"), kShutDownLimit);
}

}  // namespace
