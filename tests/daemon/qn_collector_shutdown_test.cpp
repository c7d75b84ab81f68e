// The whole agent in the sandbox beside the local collector, told to stop with
// SIGTERM while it is busy: a stalled upload (with the default time-out and
// with NetworkTimeout 0), a prune of 5,000 entries, and the sleep of a
// collection thread with 120 s periods. Each must end within 2 s. Nor does a
// host-name lookup that a name server never answers hold it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "local_collector.h"
#include "foundation/qn_owners.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"
#include "support/sandbox_namespaces.h"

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
    void start(const std::string& extra, const std::vector<std::pair<std::string, std::string>>& files = {}) {
        run = std::make_unique<AgentWithCollector>(settings_text(extra), settings_text("CollectorID 4711\n" + extra),
                                                   kPort, files);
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

// A name server stand-in: a UDP socket on port 53 of the address, which never answers.
agent_utils::Fd silent_name_server(const char* address) {
    agent_utils::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    inet_pton(AF_INET, address, &at.sin_addr);
    if (fd && bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return agent_utils::Fd();
    return fd;
}

// The name asked by a DNS query: its labels joined by dots.
std::string queried_name(const unsigned char* q, size_t n) {
    std::string name;
    for (size_t at = 12; at < n && q[at] != 0; at += q[at] + 1) {
        if (at + 1 + q[at] > n) return "";
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
    }
    return name;
}

// Waits (at most `limit`) for a query that asks for `name`; other queries are passed over.
bool query_arrives(int fd, const std::string& name, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        unsigned char q[512];
        const ssize_t n = recv(fd, q, sizeof q, 0);
        if (n > 12 && strcasecmp(queried_name(q, static_cast<size_t>(n)).c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

bool holds_a_query(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// With FQDN the host name is looked up at start-up and every minute. The
// sandbox's resolver asks a first name server that never answers, and a
// second one only once the first timed out (after 30 s): SIGTERM sent while
// the first holds the query must end the agent before the second is asked.
TEST_F(ShutDownTest, DuringAHostNameLookupThatIsNeverAnswered) {
    start("FQDN yes\n",
          {{"/etc/resolv.conf", "nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:30 attempts:1\n"},
           {"/etc/hosts", "127.0.0.1 localhost\n"},
           {"/etc/nsswitch.conf", "hosts: files dns\n"}});
    agent_utils::Fd first, second;
    ASSERT_TRUE(in_namespace_of(run->inner, CLONE_NEWNET, [&] {
        first = silent_name_server("127.0.0.1");
        second = silent_name_server("127.0.0.2");
    }));
    ASSERT_TRUE(first && second);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);  // the sandbox's own namespace starts with it
    run->start_agent();
    ASSERT_TRUE(query_arrives(first.get(), host, 25s)) << run->agent->out();
    const pid_t pid = run->agent_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(run->agent->wait_exit(90s), 0) << run->agent->out();
    EXPECT_FALSE(holds_a_query(second.get())) << "the agent ended only after the lookup timed out";
    EXPECT_NE(run->agent->out().find("Quendrel Agent Exiting"), std::string::npos) << run->agent->out();
}

}  // namespace
