// Non-intercepted processes: the manager over small /proc trees that each case
// changes between ticks (skipped, invalid, exited, reused and excluded ids),
// over live children, and against segment 'X' filled by the record writer
// for a process the library starts reporting; and which processes of the tree
// and of the manager the summaries take.
#include "collection/polled_process_manager_lin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/data_summary.h"
#include "collection/proc_tree.h"
#include "collection/qn_data_collector_thread.h"
#include "collection/qn_os.h"
#include "daemon/qn_config.h"
#include "exchange/ipc_namespace.h"
#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_tlv.h"
#include "foundation/json.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_time_lin.h"
#include "platform/plat_file.h"
#include "platform/plat_process.h"
#include "support/console_capture.h"
#include "support/read_file.h"
#include "foundation/scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBootTime = 1700000000;         // s since 1970
constexpr uint64_t kUs1601To1970 = 11644473600000000ull;

uint64_t now_ms_1601() { return qn_time_systime_ms(); }

// Start in µs since 1601 of a fixture process started `ticks` after boot.
uint64_t fixture_start_us(uint64_t ticks) {
    return (kBootTime + ticks / static_cast<uint64_t>(sysconf(_SC_CLK_TCK))) * 1000000ull + kUs1601To1970;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A /proc tree the layer reads in place of the host's, changed between ticks.
class FakeProc {
public:
    FakeProc() {
        fs::create_directories(dir_ / "proc");
        write_file(dir_ / "proc/stat", "cpu 1 2 3 4\nbtime " + std::to_string(kBootTime) + "\n");
        plat::set_root(dir_.path().c_str());
    }
    ~FakeProc() { plat::set_root("/"); }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;

    void add(int pid, uint64_t start_ticks, const std::string& exe, const std::string& comm = "nipd") {
        const std::string p = dir_ / ("proc/" + std::to_string(pid));
        fs::create_directories(p);
        set_stat(pid, start_ticks, comm);
        write_file(p + "/status", "Name:\t" + comm + "\nUid:\t0\t0\t0\t0\n");
        write_file(p + "/cmdline", comm + std::string("\0--serve\0", 9));
        std::error_code ignored;
        fs::remove(p + "/exe", ignored);
        fs::create_symlink(exe, p + "/exe");
    }
    // ppid 1, 7 major and 500 minor faults, 250 user and 150 system ticks, 2560 resident pages.
    void set_stat(int pid, uint64_t start_ticks, const std::string& comm = "nipd") {
        write_file(dir_ / ("proc/" + std::to_string(pid) + "/stat"),
                   std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194304 500 0 7 0 250 150 0 0 20 0 1 0 " +
                       std::to_string(start_ticks) + " 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n");
    }
    // As the kernel shows its own threads: the kernel-thread task flag, no
    // executable link, an empty command line, parent kthreadd.
    void add_kernel_thread(int pid, uint64_t start_ticks, const std::string& comm) {
        const std::string p = dir_ / ("proc/" + std::to_string(pid));
        fs::create_directories(p);
        write_file(p + "/stat", std::to_string(pid) + " (" + comm + ") I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                    std::to_string(start_ticks) +
                                    " 0 0 18446744073709551615 0 0 0 0 0 0 0 2147483647 0 0 0 0 17 3 0 0\n");
        write_file(p + "/status", "Name:\t" + comm + "\nUid:\t0\t0\t0\t0\n");
        write_file(p + "/cmdline", "");
    }
    void set_raw_stat(int pid, const std::string& text) {
        write_file(dir_ / ("proc/" + std::to_string(pid) + "/stat"), text);
    }
    void remove(int pid) { fs::remove_all(dir_ / ("proc/" + std::to_string(pid))); }

private:
    scratch::TempDir dir_;
};

void exclude_names(const char* tokens) {
    qn_config_update([&](collect_config& c) {
        if (tokens)
            c.Exclude = tokens;
        else
            c.Exclude.reset();
    });
}

// One NIPD tick as the collection thread runs it; what the log echoed.
std::string tick(PolledProcessManager& m, ProcTree& tree, uint64_t now = now_ms_1601()) {
    varnik_test::ConsoleCapture console;
    plat::ProcTick readings;
    tree.build();
    m.add_new_pids(tree, now);
    m.update_all(tree);
    return console.text();
}

// The snapshots report_all writes, as a parsed array.
std::unique_ptr<JsonNode, JsonNodeDeleter> report(PolledProcessManager& m) {
    scratch::TempDir dir;
    const std::string path = dir / "processes.json";
    {
        JsonOutfile out(qn_openJsonOutfile(path.c_str()));
        qn_jsonArrayOpen(out.get());
        m.report_all(out.get(), true);
        qn_jsonArrayClose(out.get());
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::unique_ptr<JsonNode, JsonNodeDeleter> tree(qn_json_decode(text.c_str()));
    EXPECT_TRUE(tree) << "report is not JSON: " << text;
    return tree;
}

std::string member(JsonNode* object, const char* key) {
    JsonNode* n = qn_json_find_member(object, key);
    return n && n->tag == JSON_STRING ? n->string_ : "";
}

int count(JsonNode* array) {
    int n = 0;
    for (JsonNode* e = qn_json_first_child(array); e; e = e->next) ++n;
    return n;
}

const ProcessSnapshot* find(PolledProcessManager& m, uint64_t pid) {
    for (const ProcessSnapshot& s : m.processes())
        if (s.PID == pid) return &s;
    return nullptr;
}

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

class PolledProcesses : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qn_init_logging(true); }
    static void TearDownTestSuite() { qn_init_logging(false); }
    void TearDown() override { exclude_names(nullptr); }
};

TEST_F(PolledProcesses, DiscoveryFillsEveryFigureAndReportsLibVer0) {
    FakeProc proc;
    proc.add(300, 4200, "/usr/sbin/nipd-daemon");
    PolledProcessManager m;
    ProcTree tree;
    const std::string log = tick(m, tree);
    EXPECT_TRUE(has(log, "NIPD: end size 1")) << log;
    const ProcessSnapshot* s = find(m, 300);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Name, "/usr/sbin/nipd-daemon");
    EXPECT_EQ(s->CommandLine, "nipd --serve");
    EXPECT_EQ(s->Uname, "root");
    EXPECT_EQ(s->PPID, 1u);
    EXPECT_EQ(s->CreateTime, fixture_start_us(4200) * 10);
    EXPECT_EQ(s->LibVer, 0u);
    EXPECT_TRUE(s->is_nipd());
    EXPECT_TRUE(s->Running);
    // Figures of the refresh in the same tick.
    const uint64_t tick_us = 1000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    EXPECT_EQ(s->UserTime, 250 * tick_us);
    EXPECT_EQ(s->KernelTime, 150 * tick_us);
    EXPECT_EQ(s->WorkingSet, 2560u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(s->PageFaultCount, 7u);
    EXPECT_EQ(s->MinorFaults, 500u);

    auto out = report(m);
    ASSERT_TRUE(out);
    ASSERT_EQ(count(out.get()), 1);
    JsonNode* o = qn_json_first_child(out.get());
    EXPECT_EQ(member(o, "PID"), "300");
    EXPECT_EQ(member(o, "LibVer"), "0");
    EXPECT_EQ(member(o, "Status"), "Running");
    EXPECT_EQ(find(m, 300) != nullptr, true) << "a running process stays after its report";
}

TEST_F(PolledProcesses, ProcessOfTheLastMillisecondIsSkippedThenPickedUp) {
    FakeProc proc;
    proc.add(301, 4200, "/usr/sbin/young");
    const uint64_t start_ms = fixture_start_us(4200) / 1000;
    PolledProcessManager m;
    ProcTree tree;
    for (const uint64_t now : {start_ms, start_ms + 1}) {
        const std::string log = tick(m, tree, now);
        EXPECT_TRUE(has(log, "skip new nipd proc, 301")) << now - start_ms << "\n" << log;
        EXPECT_EQ(find(m, 301), nullptr);
        EXPECT_FALSE(m.tasks().find(301)) << "a skipped id is examined again";
    }
    const std::string log = tick(m, tree, start_ms + 2);
    EXPECT_FALSE(has(log, "skip new nipd proc")) << log;
    EXPECT_NE(find(m, 301), nullptr);
}

TEST_F(PolledProcesses, StartTimeZeroIsLoggedOnceAndNeverPolled) {
    FakeProc proc;
    proc.add(302, 4200, "/usr/sbin/broken");
    proc.set_raw_stat(302, "garbage\n");
    PolledProcessManager m;
    ProcTree tree;
    EXPECT_TRUE(has(tick(m, tree), "invalid start time, pid 302"));
    proc.set_stat(302, 4200);  // even readable later, the id is not looked at again while listed
    EXPECT_FALSE(has(tick(m, tree), "invalid start time"));
    EXPECT_TRUE(m.tasks().find(302));
    EXPECT_TRUE(m.processes().empty());
}

TEST_F(PolledProcesses, EndedProcessIsReportedOnceAsExitedThenGone) {
    FakeProc proc;
    proc.add(303, 4200, "/usr/sbin/ends");
    PolledProcessManager m;
    ProcTree tree;
    tick(m, tree);
    ASSERT_NE(find(m, 303), nullptr);
    proc.remove(303);
    const uint64_t before = qn_time_since_win_epoch_100ns();
    tick(m, tree);
    const ProcessSnapshot* s = find(m, 303);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->Running);
    EXPECT_GE(s->ExitTime, before);
    auto first = report(m);
    ASSERT_EQ(count(first.get()), 1);
    EXPECT_EQ(member(qn_json_first_child(first.get()), "Status"), "Exited");
    EXPECT_EQ(count(report(m).get()), 0);
    EXPECT_TRUE(m.processes().empty());
    EXPECT_FALSE(m.tasks().find(303)) << "an id no longer in /proc is forgotten";
}

TEST_F(PolledProcesses, PidReusedBetweenTicksEndsTheOldSnapshotAndFindsTheNewProcess) {
    FakeProc proc;
    proc.add(304, 4200, "/usr/sbin/first");
    PolledProcessManager m;
    ProcTree tree;
    tick(m, tree);
    proc.add(304, 9900, "/usr/sbin/second", "second");
    const std::string log = tick(m, tree);
    EXPECT_TRUE(has(log, "pid reused, 304")) << log;
    const ProcessSnapshot* old = find(m, 304);
    ASSERT_NE(old, nullptr);
    EXPECT_FALSE(old->Running);
    EXPECT_NE(old->ExitTime, 0u);
    auto ended = report(m);
    ASSERT_EQ(count(ended.get()), 1);
    EXPECT_EQ(member(qn_json_first_child(ended.get()), "Status"), "Exited");
    EXPECT_TRUE(m.processes().empty());

    tick(m, tree);
    const ProcessSnapshot* fresh = find(m, 304);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->CreateTime, fixture_start_us(9900) * 10);
    EXPECT_EQ(fresh->Name, "/usr/sbin/second");
    EXPECT_TRUE(fresh->Running);
}

TEST_F(PolledProcesses, ExcludedIdReusedByAnotherProcessAfterItEndedIsDiscovered) {
    exclude_names("nipd-excluded");
    FakeProc proc;
    proc.add(305, 4200, "/usr/sbin/nipd-excluded");
    PolledProcessManager m;
    ProcTree tree;
    tick(m, tree);
    tick(m, tree);
    EXPECT_TRUE(m.processes().empty());
    EXPECT_TRUE(m.tasks().find(305)) << "an excluded process is not looked at again while it lives";
    proc.remove(305);
    tick(m, tree);
    EXPECT_FALSE(m.tasks().find(305));
    proc.add(305, 9900, "/usr/sbin/later");
    tick(m, tree);
    ASSERT_NE(find(m, 305), nullptr);
    EXPECT_EQ(find(m, 305)->Name, "/usr/sbin/later");
}

TEST_F(PolledProcesses, KnownSetHoldsOnlyListedIds) {
    FakeProc proc;
    PolledProcessManager m;
    ProcTree tree;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 20; ++i) proc.add(1000 + round * 20 + i, 4200, "/usr/sbin/churn");
        tick(m, tree);
        report(m);
        for (int i = 0; i < 20; ++i) proc.remove(1000 + round * 20 + i);
        tick(m, tree);
        report(m);
        EXPECT_EQ(m.tasks().size(), 0u);
        EXPECT_TRUE(m.processes().empty());
    }
}

TEST_F(PolledProcesses, InterceptedProcessWithAnotherStartIsLoggedAndStillRefreshed) {
    FakeProc proc;
    proc.add(306, 4200, "/usr/sbin/intercepted");
    ProcessSnapshot s;
    s.PID = 306;
    s.LibVer = 112;
    s.Running = true;
    s.Name = "/usr/sbin/intercepted";
    s.CreateTime = fixture_start_us(4100) * 10;
    varnik_test::ConsoleCapture console;
    EXPECT_FALSE(qn_process_get_info(s));
    const std::string log = console.text();
    EXPECT_TRUE(has(log, "pid reused, 306, /usr/sbin/intercepted")) << log;
    EXPECT_TRUE(s.Running);
    EXPECT_EQ(s.ExitTime, 0u);
    EXPECT_EQ(s.PPID, 1u);
    EXPECT_EQ(s.MinorFaults, 500u);
}

TEST_F(PolledProcesses, OneStatReadingPerProcessPerTick) {
    FakeProc proc;
    for (int pid = 400; pid < 410; ++pid) proc.add(pid, 4200, "/usr/sbin/quiet");
    PolledProcessManager m;
    ProcTree tree;
    tick(m, tree);  // discovery
    const uint64_t stats = plat::ProcTick::stat_reads(), links = plat::ProcTick::exe_reads();
    const uint64_t listings = plat::ProcTick::listings();
    {
        plat::ProcTick readings;
        tree.build();
        m.add_new_pids(tree, now_ms_1601());
        m.update_all(tree);
        agent_utils::sysprocinfo info;
        agent_utils::qn_os_get_sysinfo(&info);  // the snapshot's count asks again
        EXPECT_EQ(info.processes, 10u);
    }
    EXPECT_EQ(plat::ProcTick::stat_reads() - stats, 10u);
    EXPECT_EQ(plat::ProcTick::exe_reads() - links, 0u) << "an unchanged process's executable is not read again";
    EXPECT_EQ(plat::ProcTick::listings() - listings, 1u) << "the snapshot's count comes from the tick's listing";
}

TEST_F(PolledProcesses, KernelThreadsStayKnownAndAreNeitherPolledNorReadAgain) {
    FakeProc proc;
    proc.add_kernel_thread(2, 0, "kthreadd");
    proc.add_kernel_thread(31, 10, "kworker/0:1-events");
    proc.add(420, 4200, "/usr/sbin/user-daemon");
    PolledProcessManager m;
    ProcTree tree;
    tick(m, tree);
    for (uint32_t pid : {2u, 31u}) {
        EXPECT_TRUE(m.tasks().find(pid)) << pid << " must stay known";
        EXPECT_EQ(find(m, pid), nullptr) << pid;
    }
    ASSERT_NE(find(m, 420), nullptr);
    const uint64_t stats = plat::ProcTick::stat_reads(), links = plat::ProcTick::exe_reads();
    tick(m, tree);
    EXPECT_EQ(plat::ProcTick::stat_reads() - stats, 1u) << "only the polled process is refreshed";
    EXPECT_EQ(plat::ProcTick::exe_reads() - links, 0u);
    auto out = report(m);
    ASSERT_EQ(count(out.get()), 1);
    EXPECT_EQ(member(qn_json_first_child(out.get()), "PID"), "420");

    // A kernel thread that ends frees its id like any process.
    proc.remove(31);
    tick(m, tree);
    EXPECT_FALSE(m.tasks().find(31));
}

// ---- Live children.

// The state letter of a /proc/PID/stat line: the first field after the parenthesised name.
char state_of(const std::string& stat) {
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The kernel threads of the host as the test reads them: the kernel-thread task
// flag in field 9 of each stat line.
std::vector<uint32_t> live_kernel_threads() {
    std::vector<uint32_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = varnik_test::read_all(e.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int k = 3; k <= 9 && fields >> field; ++k) {
        }
        if (!field.empty() && (std::stoull(field) & 0x00200000u)) found.push_back(static_cast<uint32_t>(std::stoul(name)));
    }
    return found;
}

TEST_F(PolledProcesses, HostKernelThreadsAreKnownAndNeverPolled) {
    const std::vector<uint32_t> before = live_kernel_threads();
    ASSERT_FALSE(before.empty()) << "the host shows no kernel thread";
    PolledProcessManager m;
    ProcTree tree;
    // 2 ms ahead, so that no thread started before the tick counts as too young to look at.
    tick(m, tree, now_ms_1601() + 2);
    const std::vector<uint32_t> after = live_kernel_threads();
    for (uint32_t pid : before) {
        if (std::find(after.begin(), after.end(), pid) == after.end()) continue;  // ended meanwhile
        EXPECT_TRUE(m.tasks().find(pid)) << "kernel thread " << pid;
        EXPECT_EQ(find(m, pid), nullptr) << "kernel thread " << pid;
    }
}

class Sleeper {
public:
    Sleeper() {
        char arg0[] = "sleep", arg1[] = "300";
        char* argv[] = {arg0, arg1, nullptr};
        if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Sleeper() { end(); }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // posix_spawn returns as soon as the new image replaces the old one, before the kernel has
    // laid out the arguments and the stack; the exec is done once the arguments read back whole
    // and the child sleeps.
    bool exec_done() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const std::string dir = "/proc/" + std::to_string(pid_) + "/";
        const std::string args("sleep\0" "300\0", 10);
        while (std::chrono::steady_clock::now() < until) {
            const bool sleeping = state_of(varnik_test::read_all(dir + "stat")) == 'S';
            if (sleeping && varnik_test::read_all(dir + "cmdline") == args) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    int pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A tick time at least 2 ms after the child's start, so it is not skipped as new.
uint64_t after_start(int pid) {
    const uint64_t start_ms = agent_utils::qn_os_get_proc_starttime(pid, nullptr) / 1000;
    return std::max(now_ms_1601(), start_ms + 2);
}

TEST_F(PolledProcesses, LiveChildIsReportedWithItsCommandLineThenItsExit) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.exec_done());
    PolledProcessManager m;
    ProcTree tree;
    tick(m, tree, after_start(child.pid()));
    const ProcessSnapshot* s = find(m, static_cast<uint64_t>(child.pid()));
    ASSERT_NE(s, nullptr);
    char exe[4096] = "";
    const std::string link = "/proc/" + std::to_string(child.pid()) + "/exe";
    ASSERT_GT(readlink(link.c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(s->Name, exe);
    EXPECT_EQ(s->CommandLine, "sleep 300");
    EXPECT_EQ(s->PPID, static_cast<uint64_t>(getpid()));
    EXPECT_EQ(s->LibVer, 0u);
    EXPECT_GT(s->WorkingSet, 0u);

    const uint64_t pid = static_cast<uint64_t>(child.pid());
    child.end();
    tick(m, tree);
    s = find(m, pid);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->Running);
    auto out = report(m);
    int reported = 0;
    for (JsonNode* o = qn_json_first_child(out.get()); o; o = o->next)
        if (member(o, "PID") == std::to_string(pid)) {
            ++reported;
            EXPECT_EQ(member(o, "Status"), "Exited");
        }
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(find(m, pid), nullptr);
}

TEST_F(PolledProcesses, ProcessThatTheLibraryStartsReportingLeavesThePolledList) {
    test_ipc::in_private_ipc([] {
        Sleeper child;
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(child.exec_done());
        ASSERT_NE(qn_tlv_init(1), nullptr);
        recwriter::Segment seg;
        ASSERT_TRUE(recwriter::open_segment('X', recwriter::X_SIZE, false, &seg));
        PolledProcessManager m;
        ProcTree tree;
        tick(m, tree, after_start(child.pid()));
        ASSERT_NE(find(m, static_cast<uint64_t>(child.pid())), nullptr);

        const uint64_t start = agent_utils::qn_os_get_proc_starttime(child.pid(), nullptr);
        auto payload = recwriter::proc_payload(child.pid(), getpid(), start, "sleep", "sleep 300", 0, 0, 112);
        ASSERT_NE(recwriter::allocate(seg, recwriter::T_PROC, payload, static_cast<uint32_t>(child.pid()),
                                      static_cast<uint32_t>(getpid()), start),
                  0u);
        const std::string log = tick(m, tree);
        EXPECT_TRUE(has(log, "proc now in SHM, " + std::to_string(child.pid()))) << log;
        EXPECT_EQ(find(m, static_cast<uint64_t>(child.pid())), nullptr);
        tick(m, tree);
        EXPECT_EQ(find(m, static_cast<uint64_t>(child.pid())), nullptr) << "not found again by polling";
        recwriter::detach(&seg);
    });
}

// ---- In summary mode.

// A boundary that never comes, so the summaries only accumulate.
class NoBoundaryClock : public CycleClock {
public:
    QnAlignedTick aligned_tick(uint64_t) override { return {0, UINT64_MAX / 2}; }
    void sleep_until_ms(uint64_t) override {}
};

// The processes that the library reports pass the process filters and the
// short-lived rule before they are summarised; a process that the manager
// follows is summarised whatever its name.
TEST_F(PolledProcesses, SummariesFilterTheTreesProcessesButNotTheManagers) {
    test_ipc::in_private_ipc([] {
        ASSERT_NE(qn_tlv_init(1), nullptr);
        recwriter::Segment seg;
        ASSERT_TRUE(recwriter::open_segment('X', recwriter::X_SIZE, false, &seg));
        qn_config_update([](collect_config& c) {
            for (QN_BW_LIST_T& l : c.bw_lists) l = {1, std::nullopt};
            c.proc_info_set = 0;
            c.Include.reset();
            c.Exclude = "hidden";
            c.GlobalZoneOnly = false;
            c.QNPAggregation = 0;
            c.CollectPeriod = 60000;
            c.SummaryPeriod = 300000;
        });
        FakeProc proc;
        const uint64_t now_us = now_ms_1601() * 1000;
        struct Case {
            int pid;
            const char* exe;
            uint64_t age_s;  // as the record tells it
            bool summarised;
        };
        const Case cases[] = {
            {501, "/usr/bin/worker", 100, true},
            {502, "/usr/bin/hidden", 100, false},  // excluded by name
            {503, "/usr/bin/young", 10, false},    // short-lived
        };
        for (const Case& c : cases) {
            proc.add(c.pid, 4200, c.exe);
            const uint64_t start = now_us - c.age_s * 1000000;
            auto payload = recwriter::proc_payload(c.pid, 1, start, "app", "app --serve", 0, 0, 112);
            ASSERT_NE(recwriter::allocate(seg, recwriter::T_PROC, payload, static_cast<uint32_t>(c.pid), 1, start), 0u);
        }
        PolledProcessManager m;
        ProcessSnapshot followed;
        followed.PID = 504;
        followed.CreateTime = fixture_start_us(4200) * 10;
        followed.Name = "/usr/bin/hidden";
        followed.Running = true;
        m.processes().push_back(followed);

        ProcTree tree;
        DataSummary summary(std::make_shared<NoBoundaryClock>());
        for (uint64_t now : {1000u, 61000u}) {  // the first collect tick only opens the period
            varnik_test::ConsoleCapture console;
            plat::ProcTick readings;
            tree.build();
            summary.run(now, tree, m);
        }
        std::vector<uint64_t> summarised;
        for (const auto& entry : summary.process_summaries) summarised.push_back(entry.first.first);
        std::sort(summarised.begin(), summarised.end());
        EXPECT_EQ(summarised, (std::vector<uint64_t>{501, 504}));
        EXPECT_EQ(tree.size(), 3u) << "filtered processes stay in the tree";
        recwriter::detach(&seg);
    });
}

}  // namespace
