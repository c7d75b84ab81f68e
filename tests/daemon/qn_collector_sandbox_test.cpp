// The whole agent in the sandbox talking to the local collector, which is
// served from inside the sandbox's network namespace: start-up order as the
// collector sees it, uploads of every entry kind, and answers that steer it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "local_collector.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 8443;
constexpr const char* kOneCommand =
    "{\"commands\": [{\"name\": \"uptime\", \"interval\": \"60\", \"username\": \"default\", \"script\": \"uptime\"}]}\n";
const std::string kDataDir = "/opt/varnik/data";

std::string settings_text(const std::string& id_line) {
    return id_line + "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
                     "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\n"
                     "CollectPeriod 300\nDataKeep 0\n";
}

std::vector<Endpoint> endpoints(const std::vector<RecordedRequest>& log) {
    std::vector<Endpoint> out;
    for (const auto& r : log) out.push_back(r.endpoint);
    return out;
}

class AgentWithCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the network namespace";
        run = std::make_unique<AgentWithCollector>(settings_text(""), settings_text("CollectorID 4711\n"), kPort);
        ASSERT_GT(run->inner, 0);
        ASSERT_TRUE(run->start_collector());
        // One inline command: the sample's script download would join the request order.
        run->collector->set_default(Endpoint::PolledDataSync, json_answer(kOneCommand));
    }
    std::optional<RecordedRequest> wait_upload_named(const std::string& name, std::chrono::milliseconds t = 15s) {
        std::optional<RecordedRequest> found;
        wait_until(
            [&] {
                for (const auto& r : run->collector->requests())
                    if ((r.endpoint == Endpoint::Upload || r.endpoint == Endpoint::LogUpload) &&
                        r.field("filename").value_or("").find(name) != std::string::npos) {
                        found = r;
                        return true;
                    }
                return false;
            },
            t);
        return found;
    }
    std::unique_ptr<AgentWithCollector> run;
};

TEST_F(AgentWithCollectorTest, StartUpOrderThenTheFirstSystemFile) {
    run->start_agent();
    ASSERT_TRUE(run->agent->wait_for_output("Starting varnikd loop", 20s)) << run->agent->out();
    ASSERT_TRUE(wait_upload_named(".sys.json")) << run->agent->out();
    auto log = endpoints(run->collector->requests());
    const std::vector<Endpoint> start = {Endpoint::Config, Endpoint::LogConfig, Endpoint::Version,
                                         Endpoint::TimeUpdate, Endpoint::PolledDataSync};
    ASSERT_GE(log.size(), start.size() + 1);
    EXPECT_EQ(std::vector<Endpoint>(log.begin(), log.begin() + 5), start);
    const auto first = run->collector->requests().front();
    EXPECT_EQ(first.field("init"), "True");
    EXPECT_EQ(first.field("collector_id"), "0");
    // Everything after the configuration carries the assigned identity.
    for (const auto& r : run->collector->requests())
        if (r.seq > 1) {
            EXPECT_EQ(r.field("collector_id"), "4711") << endpoint_name(r.endpoint);
        }
    EXPECT_EQ(run->agent->out().find("collector_key="), std::string::npos);
    EXPECT_EQ(run->agent->out().find("Backtrace file detected"), std::string::npos) << "no crash, no bundle";
}

// A crash's backtrace and core files give one bundle at the next start, built
// before the loop and uploaded by it; both files are gone afterwards.
TEST_F(AgentWithCollectorTest, CrashLeftoversGiveOneBundleAtTheNextStart) {
    run->sandbox.put_file(kDataDir + "/.backtrace", "frame 0\n");
    run->sandbox.put_file(kDataDir + "/.coredump", "core");
    run->start_agent();
    ASSERT_TRUE(wait_upload_named(".diag.tar.gz", 60s)) << run->agent->out();
    const std::string out = run->agent->out();
    const std::string line = "[INFO] Backtrace file detected, generating diagnostic output\n";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line));
    EXPECT_LT(out.find(line), out.find("Starting varnikd loop"));
    EXPECT_FALSE(run->sandbox.exists(kDataDir + "/.backtrace"));
    EXPECT_FALSE(run->sandbox.exists(kDataDir + "/.coredump"));
    EXPECT_TRUE(run->sandbox.exists(kDataDir + "/.varnik-active.diag.tar.gz"));
}

TEST_F(AgentWithCollectorTest, EveryPublishedKindIsUploaded) {
    const std::string d = kDataDir + "/varnik-2026-12-21-H10-M00-S01-US000001";
    run->sandbox.put_file(d + "/s_snap.jvl", "SNAP");
    run->sandbox.put_file(d + "/processes", "PROCS");
    run->sandbox.put_file(kDataDir + "/varnik-2026-12-21-H10-M00-S02-US000002-1.bin", "LOG");
    run->sandbox.put_file(kDataDir + "/varnik-2026-12-21-H10-M00-S03-US000003.diag.tar.gz", "DIAG");
    run->start_agent();
    auto data = wait_upload_named("varnik-2026-12-21-H10-M00-S01-US000001.jvl");
    ASSERT_TRUE(data) << run->agent->out();
    EXPECT_EQ(data->part_names(),
              std::vector<std::string>({"datafile", "filename", "processes", "os", "Tenant", "tenant_id",
                                        "collector_key", "collector_id", "version", "host_name", "collector_time",
                                        "pending", "hostname", "submit"}));
    auto log = wait_upload_named("-1.bin");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->endpoint, Endpoint::LogUpload);
    EXPECT_EQ(log->part("logdata")->content, "LOG");
    auto diag = wait_upload_named(".diag.tar.gz");
    ASSERT_TRUE(diag);
    EXPECT_EQ(diag->part("diagdata")->content, "DIAG");
    // Delivered with DataKeep 0: the directory became the cache, the files went.
    EXPECT_TRUE(wait_until([&] { return run->sandbox.exists(kDataDir + "/.varnik-active/s_snap.jvl"); }));
    EXPECT_TRUE(wait_until([&] { return !run->sandbox.exists(kDataDir + "/varnik-2026-12-21-H10-M00-S02-US000002-1.bin"); }));
}

TEST_F(AgentWithCollectorTest, Status505EndsTheAgentWithStatus0) {
    run->collector->set_default(Endpoint::Upload, status_answer(505));
    run->start_agent();
    EXPECT_EQ(run->agent->wait_exit(30s), 0) << run->agent->out();
    EXPECT_NE(run->agent->out().find("505 received from the streamer: shutting down."), std::string::npos);
}

TEST_F(AgentWithCollectorTest, RetryAfterHoldsTheNextPass) {
    run->sandbox.put_file(kDataDir + "/varnik-2026-12-21-H10-M00-S02-US000002.sys.json", "{}");
    run->collector->script(Endpoint::Upload, retry_after(4));
    run->start_agent();
    ASSERT_TRUE(run->agent->wait_for_output("delay 4, upload_next", 20s)) << run->agent->out();
    const auto held = std::chrono::steady_clock::now();
    ASSERT_TRUE(run->collector->wait_for(Endpoint::Upload, 15s));  // the 503 itself
    ASSERT_TRUE(run->collector->wait_for(Endpoint::Upload, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - held, 2500ms);
}

TEST_F(AgentWithCollectorTest, AnswerKeysRaiseRequestsThatTheLoopServes) {
    // Named after the start-up system file, so that it is still pending when the answer comes.
    const std::string pending = kDataDir + "/varnik-2099-01-01-H00-M00-S00-US000000-2.bin";
    run->sandbox.put_file(pending, "LOG");
    // The first upload (the start-up system file) asks for a log configuration and a purge.
    run->collector->script(Endpoint::Upload, json_answer("{\"get_log_config\": 1, \"purge_uploads\": true}"));
    run->start_agent();
    ASSERT_TRUE(run->agent->wait_for_output("request received: log config file", 20s)) << run->agent->out();
    EXPECT_TRUE(wait_until([&] { return !run->sandbox.exists(pending); }));
    EXPECT_TRUE(wait_until([&] {  // start-up and the answer
        size_t log_configs = 0;
        for (const auto& r : run->collector->requests()) log_configs += r.endpoint == Endpoint::LogConfig;
        return log_configs == 2;
    }));
    // The purge was followed by a new system file, which is uploaded in its turn.
    EXPECT_TRUE(wait_until([&] {
        size_t systems = 0;
        for (const auto& r : run->collector->requests())
            systems += r.endpoint == Endpoint::Upload && r.field("filename").value_or("").find(".sys.json") != std::string::npos;
        return systems >= 2;
    }));
    // The log threads publish files of their own now; the purged one is never sent.
    for (const auto& r : run->collector->requests())
        EXPECT_EQ(r.field("filename").value_or("").find("varnik-2099-01-01"), std::string::npos)
            << "a purged entry was sent";
}

TEST_F(AgentWithCollectorTest, DiagnosticRequestUploadsABundleAndKeepsTheLastOne) {
    run->collector->script(Endpoint::Upload, json_answer("{\"send_diagnostic\": 1}"));
    run->start_agent();
    auto diag = wait_upload_named(".diag.tar.gz", 90s);
    ASSERT_TRUE(diag) << run->agent->out();
    const auto* part = diag->part("diagdata");
    ASSERT_TRUE(part);
    // A gzip stream of a tar whose first member is the bundle directory.
    ASSERT_GT(part->content.size(), 512u);
    EXPECT_EQ(part->content.substr(0, 2), "\x1f\x8b");
    EXPECT_TRUE(run->sandbox.exists(kDataDir + "/.varnik-active.diag.tar.gz"));
}

}  // namespace
