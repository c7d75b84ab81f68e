// The scheduler and its workers: real ticks, real worker threads, real child
// processes; only the clocks are the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "foundation/qn_logging.h"
#include "polled_clock.h"
#include "support/child_wait.h"
#include "support/console_capture.h"

namespace {

using namespace std::chrono_literals;
using varnik_test::advance_ms;
using varnik_test::configure;
using varnik_test::PolledScheduler;
using varnik_test::wait_until;

// A command whose script marks its start and waits for its own gate file.
std::string gated(const PolledScheduler& p, const std::string& name, const std::string& interval) {
    const std::string script = "echo run >> " + p.path("runs." + name) + "; while [ ! -e " + p.path("go." + name) +
                               " ] && [ ! -e " + p.path("go.all") + " ]; do sleep 0.02; done; echo " + name;
    return R"({"name": ")" + name + R"(", "interval": ")" + interval + R"(", "username": "default", "script": ")" +
           script + R"("})";
}

std::string doc(const std::string& commands) { return R"({"commands": [)" + commands + "]}"; }

int runs(const PolledScheduler& p, const std::string& name) {
    std::ifstream in(p.path("runs." + name));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

TEST(PolledScheduler, TwoWorkersRunTwoOfThreeDueCommandsAtOnce) {
    PolledScheduler p(2);
    configure(doc(gated(p, "a", "0") + "," + gated(p, "b", "0") + "," + gated(p, "c", "0")));
    _pd_tick();
    auto started = [&] { return runs(p, "a") + runs(p, "b") + runs(p, "c"); };
    ASSERT_TRUE(wait_until([&] { return started() == 2; }, 30s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(started(), 2);  // both workers are busy
    std::string first, waiting;
    for (const char* name : {"a", "b", "c"}) (runs(p, name) ? first : waiting) = name;
    p.touch("go." + first);
    ASSERT_TRUE(wait_until([&] { return runs(p, waiting) == 1; }, 30s));
    ASSERT_TRUE(p.wait_results(1));
    EXPECT_EQ(p.results[0].name, first);
    EXPECT_EQ(p.results[0].output, first + "\n");
    p.touch("go.all");
    ASSERT_TRUE(p.wait_results(3));
}

TEST(PolledScheduler, LongRunDelaysTheNextRunToTheFollowingMultipleNeverOverlapping) {
    PolledScheduler p(1);
    configure(doc(gated(p, "slow", "10")));
    _pd_tick();
    EXPECT_EQ(runs(p, "slow"), 0);  // first due at the next multiple of 10 s
    advance_ms(10000);
    _pd_tick();
    ASSERT_TRUE(wait_until([&] { return runs(p, "slow") == 1; }, 30s));
    for (int i = 0; i < 25; ++i) {  // 25 s of run time, ticking each second
        advance_ms(1000);
        _pd_tick();
    }
    p.touch("go.slow");
    ASSERT_TRUE(p.wait_results(1));
    // Ended at 35 s: due again at 40 s, not before.
    advance_ms(4999);
    _pd_tick();
    std::this_thread::sleep_for(300ms);
    _pd_tick();
    EXPECT_EQ(runs(p, "slow"), 1);
    advance_ms(1);
    _pd_tick();
    ASSERT_TRUE(p.wait_results(2));
    EXPECT_EQ(runs(p, "slow"), 2);
}

TEST(PolledScheduler, IntervalZeroRunsOncePerConfiguration) {
    PolledScheduler p(1);
    const std::string once = doc(R"({"name": "once", "interval": "0", "username": "default", "script": "echo x"})");
    configure(once);
    _pd_tick();
    ASSERT_TRUE(p.wait_results(1));
    for (int i = 0; i < 5; ++i) {
        advance_ms(60000);
        _pd_tick();
    }
    std::this_thread::sleep_for(300ms);
    p.gather();
    EXPECT_EQ(p.results.size(), 1u);
    configure(once);
    _pd_tick();
    ASSERT_TRUE(p.wait_results(2));
}

TEST(PolledScheduler, PoolChangeJoinsEveryReplacedWorker) {
    PolledScheduler p(5);
    _pd_tick();
    int running = 0, unjoined = 0;
    _pd_pool_counts(&running, &unjoined);
    EXPECT_EQ(running, 5);
    PolledScheduler::set_workers(3);
    _pd_tick();
    _pd_pool_counts(&running, &unjoined);
    EXPECT_EQ(running, 3);
    ASSERT_TRUE(wait_until([&] {
        _pd_tick();
        _pd_pool_counts(&running, &unjoined);
        return unjoined == 0;
    }, 30s));
    configure(doc(R"({"name": "after", "interval": "0", "username": "default", "script": "echo served"})"));
    _pd_tick();
    ASSERT_TRUE(p.wait_results(1));
    EXPECT_EQ(p.results[0].output, "served\n");
}

TEST(PolledScheduler, NegativeWorkerCountMeansNoneWithOneWarningPerChange) {
    PolledScheduler p(2);
    _pd_tick();
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    PolledScheduler::set_workers(-4);
    _pd_tick();
    _pd_tick();
    const std::string out = console.text();
    qn_init_logging(false);
    int running = -1;
    _pd_pool_counts(&running, nullptr);
    EXPECT_EQ(running, 0);
    size_t lines = 0;
    for (size_t at = out.find("pdThreadCount -4"); at != std::string::npos; at = out.find("pdThreadCount -4", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
}

// The agent runs with umask 0; what it starts must not.
class AgentUmask {
public:
    AgentUmask() : saved_(umask(0)) {}
    ~AgentUmask() { umask(saved_); }
    AgentUmask(const AgentUmask&) = delete;
    AgentUmask& operator=(const AgentUmask&) = delete;
private:
    mode_t saved_;
};

TEST(PolledScheduler, StatusesEventsShellFilesAndOutputSizes) {
    PolledScheduler p(3);
    AgentUmask agent_umask;
    // As root every line runs through the real su, which turns a signal into 128 + N.
    const bool su = geteuid() == 0;
    const std::string made = p.path("made");
    const std::string commands =
        R"({"name": "three", "interval": "0", "username": "default", "script": "echo before; exit 3"},)"
        R"({"name": "signal", "interval": "0", "username": "default", "script": "kill -9 $$"},)"
        R"({"name": "term", "interval": "0", "username": "default", "shell": "/bin/sh", "script": "echo x; kill -TERM $$"},)"
        R"({"name": "exit130", "interval": "0", "username": "default", "script": "exit 130"},)"
        R"({"name": "exit128", "interval": "0", "username": "default", "script": "exit 128"},)"
        R"({"name": "newfile", "interval": "0", "username": "default", "script": "echo > )" + made + "; stat -c %a " + made + R"("},)"
        R"({"name": "beans", "interval": "0", "username": "default", "event": "jmx_bean_list", "script": "true"},)"
        R"({"name": "big", "interval": "0", "username": "default", "script": "head -c 10000 /dev/zero | tr '\\000' x"},)"
        R"({"name": "huge", "interval": "0", "username": "default", "script": "head -c 17000000 /dev/zero | tr '\\000' y"},)"
        R"({"name": "file", "interval": "0", "username": "default", "shell": "/bin/sh", "script": "echo \"in $0\"\nexit 0"})";
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    configure(doc(commands));
    _pd_tick();
    ASSERT_TRUE(p.wait_results(10, 60s));
    const std::string out = console.text();
    qn_init_logging(false);

    EXPECT_EQ(p.find("three")->status, 3);
    EXPECT_EQ(p.find("three")->output, "before\n");
    EXPECT_EQ(p.find("signal")->status, 2);
    EXPECT_EQ(p.find("term")->status, 2);
    EXPECT_EQ(p.find("term")->output.substr(0, 2), "x\n");
    EXPECT_EQ(p.find("exit130")->status, su ? 2 : 130);  // through su it cannot be told from SIGINT
    EXPECT_EQ(p.find("exit128")->status, 128);
    EXPECT_EQ(p.find("newfile")->output, "644\n");
    EXPECT_EQ(p.find("beans")->status, 2);
    EXPECT_EQ(p.find("beans")->output, "");
    EXPECT_EQ(p.find("big")->output, std::string(10000, 'x'));
    EXPECT_EQ(p.find("big")->status, 0);
    EXPECT_EQ(p.find("huge")->output.size(), 16u << 20);  // the rest read and dropped
    EXPECT_EQ(p.find("huge")->status, 0);
    EXPECT_NE(out.find("output beyond"), std::string::npos);
    const std::string& in_file = p.find("file")->output;
    EXPECT_EQ(in_file.rfind("in " + p.script_dir_ + "/varnikd_", 0), 0u) << in_file;
    EXPECT_EQ(p.find("file")->status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(p.script_dir_));  // removed after the run
}

// Names a fixed source gives, one after the other.
std::atomic<uint64_t> g_next_name{1};
uint64_t counted_name() { return g_next_name++; }

std::string script_name(uint64_t n) {
    char name[32];
    snprintf(name, sizeof name, "varnikd_%016llx", static_cast<unsigned long long>(n));
    return name;
}

// Runs fn as uid 65534 in a child; true when it succeeded.
bool as_nobody(const std::function<bool()>& fn) {
    const pid_t child = fork();
    if (child == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 && fn() ? 0 : 1);
    return child > 0 && varnik_test::wait_child_exit(child) == 0;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// uid 65534 creates names in the shared script directory first, as a user of
// /tmp can: files, links to a root file, and the names a counter would give.
TEST(PolledScheduler, SquattedScriptNamesAreNeverUsedAndEveryRunSucceeds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
    PolledScheduler p(2);
    std::filesystem::permissions(p.dir.path, std::filesystem::perms(0755));
    std::filesystem::permissions(p.script_dir_, std::filesystem::perms(01777));
    const std::string victim = p.path("victim");
    std::ofstream(victim) << "root data";
    const std::string sd = p.script_dir_ + "/";
    ASSERT_TRUE(as_nobody([&] {
        bool ok = symlink(victim.c_str(), (sd + script_name(1)).c_str()) == 0;
        ok = ok && std::ofstream(sd + script_name(2)).put('x').good();
        ok = ok && mkdir((sd + script_name(3)).c_str(), 0777) == 0;
        for (unsigned t = 0; ok && t < 4; ++t)
            for (unsigned n = 0; ok && n < 500; ++n)
                ok = std::ofstream(sd + "varnikd_" + std::to_string(t) + "_" + std::to_string(n)).good();
        return ok;
    }));
    const auto squatted = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(p.script_dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = squatted();
    const std::string command =
        R"({"name": "%s", "interval": "0", "username": "default", "shell": "/bin/sh", "script": "echo \"$0\""})";
    const auto doc_of = [&](int count) {
        std::string commands;
        for (int i = 0; i < count; ++i) {
            std::string c = command;
            c.replace(c.find("%s"), 2, "run" + std::to_string(i));
            commands += (i ? "," : "") + c;
        }
        return doc(commands);
    };
    struct Case {
        const char* what;
        bool counted;  // names from the fixed source, the first three squatted
        int runs;
    };
    for (const Case& c : {Case{"taken names are skipped", true, 1}, Case{"random names", false, 40}}) {
        SCOPED_TRACE(c.what);
        g_next_name = 1;
        p.set_random(c.counted ? counted_name : nullptr);
        p.results.clear();
        configure(doc_of(c.runs));
        _pd_tick();
        ASSERT_TRUE(p.wait_results(static_cast<size_t>(c.runs), 60s));
        std::set<std::string> used;
        for (const auto& r : p.results) {
            EXPECT_EQ(r.status, 0) << r.name << ": " << r.output;
            EXPECT_EQ(r.output.rfind(sd + "varnikd_", 0), 0u) << r.output;
            used.insert(r.output);
        }
        EXPECT_EQ(used.size(), static_cast<size_t>(c.runs));
        if (c.counted) {
            EXPECT_EQ(*used.begin(), sd + script_name(4) + "\n");
        }
        EXPECT_EQ(squatted(), before);  // each run's file is gone, the squatter's stay as they were
    }
    EXPECT_EQ(file_text(victim), "root data");
    EXPECT_EQ(file_text(sd + script_name(2)), "x");
}

}  // namespace
