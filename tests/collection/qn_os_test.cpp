#include "collection/qn_os.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/scratch.h"
#include "platform/plat_file.h"
#include "platform/plat_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kFixtures = VARNIK_SOURCE_DIR "/tests/fixtures/";

// Points the whole layer at a captured tree for one test.
struct RootGuard {
    explicit RootGuard(const std::string& root) { plat::set_root(root.c_str()); }
    ~RootGuard() { plat::set_root("/"); }
};

using varnik_test::TempDir;

// Runs fn in a child process (for private statics or namespaces); true when it passed.
template <class Fn>
bool in_child(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint64_t hz() { return static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

TEST(QnOsSystem, ProcessorsNamedByCountWithMicroseconds) {
    RootGuard root(kFixtures + "linux8");
    SystemSnapshot snap;
    qn_os_populate_cpus(snap);
    ASSERT_EQ(8u, snap.processors.size());
    int i = 0;
    uint64_t idle = 0;
    for (const ProcessorSnapshot& p : snap.processors) {
        EXPECT_EQ("Processor" + std::to_string(i++), p.Name);
        idle += p.IdleTime;
    }
    EXPECT_EQ(250 * qn_get_ticks(), snap.processors.front().IdleTime);
    if (hz() == 100) {
        EXPECT_EQ(2500000u, snap.processors.front().IdleTime);
    }
    EXPECT_EQ(idle, snap.IdleTime);
    EXPECT_EQ((10u + 1u) * qn_get_ticks(), std::next(snap.processors.begin())->UserTime);
}

TEST(QnOsSystem, MissingTicksLeaveTotalsAtZero) {
    RootGuard root(kFixtures + "none");
    SystemSnapshot snap;
    snap.KernelTime = snap.UserTime = snap.IdleTime = 9;
    qn_os_populate_cpus(snap);
    EXPECT_TRUE(snap.processors.empty());
    EXPECT_EQ(0u, snap.KernelTime + snap.UserTime + snap.IdleTime);
}

TEST(QnOsSystem, SwapFromTheListing) {
    const struct {
        const char* root;
        uint64_t total, used;
    } cases[] = {{"linux8", 2097152, 1572864}, {"swap_header_only", 0, 0}, {"none", 0, 0}};
    for (const auto& c : cases) {
        RootGuard root(kFixtures + c.root);
        EXPECT_EQ(c.total, agent_utils::qn_os_get_swap(true)) << c.root;
        EXPECT_EQ(c.used, agent_utils::qn_os_get_swap(false)) << c.root;
    }
}

TEST(QnOsSystem, LoadProcessesAndThreads) {
    RootGuard root(kFixtures + "linux8");
    agent_utils::sysprocinfo info;
    memset(&info, 0x55, sizeof info);
    ASSERT_EQ(&info, agent_utils::qn_os_get_sysinfo(&info));
    EXPECT_STREQ("0.52", info.loadavg);
    EXPECT_EQ(3u, info.processes);
    EXPECT_EQ(3u + 1u + 1u, info.threads);
    EXPECT_EQ(21u, info.majflt);
}

TEST(QnOsSystem, RunQueueDepth) {
    EXPECT_TRUE(in_child([] {
        bool ok = agent_utils::qn_os_get_processorqdepth() == 0;
        qn_os_run_queue_step(10, 100);  // the first sample only primes
        ok = ok && agent_utils::qn_os_get_processorqdepth() == 0;
        qn_os_run_queue_step(12, 107);
        ok = ok && agent_utils::qn_os_get_processorqdepth() == 3;
        qn_os_run_queue_step(12, 200);  // no kernel update between: depth kept
        ok = ok && agent_utils::qn_os_get_processorqdepth() == 3;
        return ok;
    }));
    EXPECT_TRUE(in_child([] {
        RootGuard root(kFixtures + "linux8");  // 3 runnable, the sampler among them
        qn_os_monitor_kstats();
        qn_os_monitor_kstats();
        return agent_utils::qn_os_get_processorqdepth() == 2;
    }));
}

TEST(QnOsSystem, SegmentKeyAndClock) {
    EXPECT_EQ(static_cast<int32_t>(0xACD53158u), agent_utils::qn_os_ftok('X'));
    EXPECT_LT(agent_utils::qn_os_ftok('S'), 0);
    RootGuard root(kFixtures + "linux8");
    EXPECT_EQ(2596, agent_utils::qn_os_get_clockfreq());
}

TEST(QnOsSystem, TimeStampCounterRule) {
    const struct {
        std::vector<uint64_t> slots;
        int64_t mhz;
        bool good;
    } cases[] = {
        {{5}, 0, true},                  // one processor
        {{100, 200}, 0, false},          // no clock known: never divided by
        {{100, 90}, 1000, false},        // backwards
        {{100, 3100}, 1000, true},       // 3000 ns at 1000 MHz is the limit
        {{100, 3101}, 1000, false},
        {{0, 10, 20, 30000}, 1000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.good, qn_os_tsc_slots_good(c.slots.data(), static_cast<int>(c.slots.size()), c.mhz));
}

TEST(QnOsSystem, TimeStampCounterCheckRestoresBinding) {
    for (const char* r : {"linux8", "none"}) {
        RootGuard root(kFixtures + r);
        cpu_set_t before, after;
        ASSERT_EQ(0, sched_getaffinity(0, sizeof before, &before));
        agent_utils::qn_os_check_tsc_value();
        ASSERT_EQ(0, sched_getaffinity(0, sizeof after, &after));
        EXPECT_TRUE(CPU_EQUAL(&before, &after)) << r;
    }
}

TEST(QnOsDevices, DisksOfKnownTypesOncePerMountPoint) {
    RootGuard root(kFixtures + "linux8");
    qn_gen_disk_string2struct("ext4 xfs");  // the list only grows
    SystemSnapshot snap;
    qn_os_populate_disks(snap);
    ASSERT_EQ(2u, snap.disks.size());
    const DiskSnapshot& top = snap.disks.front();
    EXPECT_EQ("/", top.name);
    struct statvfs sv;
    ASSERT_EQ(0, statvfs("/", &sv));
    EXPECT_NEAR(static_cast<double>((static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize) >> 20),
                static_cast<double>(top.value), 64.0);
    EXPECT_EQ(sv.f_files, top.inodeMax);
    EXPECT_EQ("/srv/no such", snap.disks.back().name);  // unreachable: zeros
    EXPECT_EQ(0u, snap.disks.back().value + snap.disks.back().inodeMax + snap.disks.back().inodeUsed);
}

TEST(QnOsDevices, DiskIoTimes) {
    RootGuard root(kFixtures + "linux8");
    SystemSnapshot snap;
    qn_os_populate_disk_ios(snap);
    ASSERT_EQ(2u, snap.diskIOs.size());
    EXPECT_EQ("vda", snap.diskIOs.front().Name);
    EXPECT_EQ(1500u, snap.diskIOs.front().IOTime);
    EXPECT_EQ(2500u, snap.diskIOs.front().WeightedIOTime);
    EXPECT_EQ("nvme0n1", snap.diskIOs.back().Name);
    EXPECT_EQ(6000000000u, snap.diskIOs.back().IOTime);  // 64 bits kept
    EXPECT_EQ(123u, snap.diskIOs.back().WeightedIOTime);  // modulo 2^32
}

TEST(QnOsDevices, FreeSpace) {
    EXPECT_EQ(0u, agent_utils::qn_os_statfs(nullptr));
    EXPECT_EQ(0u, agent_utils::qn_os_statfs("/no/such/path"));
    struct statvfs sv;
    ASSERT_EQ(0, statvfs("/", &sv));
    EXPECT_NEAR(static_cast<double>((static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize) >> 10),
                static_cast<double>(agent_utils::qn_os_statfs("/")), 65536.0);
}

std::vector<agent_utils::ifList> interfaces() {
    const int n = agent_utils::qn_get_if_info(nullptr, 0);
    std::vector<agent_utils::ifList> list(n > 0 ? n : 0);
    memset(list.data(), 0, list.size() * sizeof(agent_utils::ifList));
    const int again = agent_utils::qn_get_if_info(list.data(), n);
    list.resize(std::min(n, again));
    return list;
}

const agent_utils::ifList* by_name(const std::vector<agent_utils::ifList>& l, const char* name, int nth = 0) {
    for (const auto& e : l)
        if (strcmp(e.name, name) == 0 && nth-- == 0) return &e;
    return nullptr;
}

TEST(QnOsDevicesLive, LoopbackInterface) {
    const auto list = interfaces();
    const agent_utils::ifList* lo = by_name(list, "lo");
    ASSERT_NE(nullptr, lo);
    EXPECT_EQ(24, lo->type);
    EXPECT_EQ(1, lo->up);
    EXPECT_STREQ("up", lo->oper_status);
    EXPECT_EQ(1, lo->connector_present);
    EXPECT_EQ(127, lo->speed);
    EXPECT_STREQ("", lo->physical_address);
    bool has_127 = false;
    for (int i = 0; i < lo->address_count; ++i) {
        sockaddr_in a;
        memcpy(&a, lo->addresses[i], sizeof a);
        has_127 |= a.sin_family == AF_INET && a.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    EXPECT_TRUE(has_127);
}

bool can_make_network() { return geteuid() == 0 && system("command -v ip >/dev/null 2>&1") == 0; }

// A private network namespace: loopback with 21 addresses and an alias.
TEST(QnOsDevicesLive, AddressesCappedAndAliasesNamedByDevice) {
    if (!can_make_network()) GTEST_SKIP() << "needs root and ip(8) for a network namespace";
    EXPECT_TRUE(in_child([] {
        if (unshare(CLONE_NEWNET) != 0) return false;
        std::string cmd = "ip link set lo up";
        for (int i = 1; i <= 20; ++i) cmd += " && ip addr add 10.9.0." + std::to_string(i) + "/32 dev lo";
        cmd += " && ip addr add 10.8.0.1/32 dev lo label lo:1";
        if (system(cmd.c_str()) != 0) return false;
        const auto list = interfaces();
        const agent_utils::ifList* lo = by_name(list, "lo");
        const agent_utils::ifList* alias = by_name(list, "lo", 1);
        if (list.size() != 2 || !lo || !alias) return false;
        sockaddr_in a;
        memcpy(&a, alias->addresses[0], sizeof a);
        return lo->address_count == 16 && alias->address_count == 1 && a.sin_addr.s_addr == inet_addr("10.8.0.1") &&
               alias->type == 24;
    }));
}

// The slots carry the record's families: 2 for IPv4, 26 (not Linux's 10) for IPv6.
TEST(QnOsDevicesLive, AddressSlotsCarryTheRecordsFamilies) {
    if (!can_make_network()) GTEST_SKIP() << "needs root and ip(8) for a network namespace";
    EXPECT_TRUE(in_child([] {
        if (unshare(CLONE_NEWNET) != 0) return false;
        if (system("ip link set lo up && ip -6 addr add fd00:9::1/128 dev lo nodad 2>/dev/null") != 0) return false;
        const auto list = interfaces();
        const agent_utils::ifList* lo = by_name(list, "lo");
        if (!lo) return false;
        bool v4 = false, v6 = false;
        for (int i = 0; i < lo->address_count; ++i) {
            uint16_t family = 0;
            memcpy(&family, lo->addresses[i], sizeof family);
            sockaddr_in6 a6;
            memcpy(&a6, lo->addresses[i], sizeof a6);
            if (family == 2) v4 = true;
            else if (family == 26 && a6.sin6_addr.s6_addr[0] == 0xfd) v6 = true;
            else if (family != 26) return false;
        }
        return v4 && v6;
    }));
}

TEST(QnOsDevicesLive, TypeFromNamePrefix) {
    if (!can_make_network()) GTEST_SKIP() << "needs root and ip(8) for a network namespace";
    const struct {
        const char* name;
        int type;
    } cases[] = {{"ipmp0", 131}, {"vnic1", 1}, {"lo0", 24}, {"net0", 6}, {"ath0", 71}, {"ibd0", 199}, {"eth0", 1}};
    for (const auto& c : cases) {
        EXPECT_TRUE(in_child([&] {
            if (unshare(CLONE_NEWNET) != 0) return false;
            const std::string cmd = std::string("ip link set lo name ") + c.name + " && ip link set " + c.name + " up";
            if (system(cmd.c_str()) != 0) return false;
            const auto list = interfaces();
            return list.size() == 1 && strcmp(list[0].name, c.name) == 0 && list[0].type == c.type;
        })) << c.name;
    }
}

TEST(QnOsProcess, StatusInTheAgentsUnits) {
    RootGuard root(kFixtures + "linux8");
    proc_stat st{};
    st.processor = -7;
    ASSERT_EQ(1, qn_get_stat(100, 0, &st));
    EXPECT_EQ(100, st.pid);
    EXPECT_STREQ("a) (b", st.name);
    EXPECT_EQ('S', st.state);
    EXPECT_EQ(1, st.ppid);
    EXPECT_EQ(250u * 1000000u / hz(), st.utime);
    EXPECT_EQ(150u * 1000000u / hz(), st.stime);
    EXPECT_EQ(1000000000u + 12345u / hz(), st.start);
    EXPECT_EQ(104857600u / static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), st.vsize);
    EXPECT_EQ(2560u, st.rss);
    EXPECT_EQ(7u, st.majflt);
    EXPECT_EQ(3, st.num_threads);
    EXPECT_EQ(-5, st.nice);
    EXPECT_EQ(0u, st.io_blocks) << "no report carries the block counts, so /proc/<pid>/io is not read";
    EXPECT_EQ(5, st.processor);
    EXPECT_EQ(100, st.lwp);

    proc_stat th{};
    th.processor = -7;
    ASSERT_EQ(1, agent_utils::qn_os_get_thread_stat(100, 101, &th));
    EXPECT_STREQ("worker 1", th.name);
    EXPECT_EQ('R', th.state);
    EXPECT_EQ(101, th.lwp);
    EXPECT_EQ(-7, th.processor);
    EXPECT_EQ(1000000000u + 22345u / hz(), th.start);

    EXPECT_EQ(1, qn_get_stat(100, 0, nullptr));
    EXPECT_EQ(0, qn_get_stat(999, 0, nullptr));  // exited meanwhile
    EXPECT_EQ(0, agent_utils::qn_os_get_proc_stat(999, &st));
}

TEST(QnOsProcess, StartTimeSince1601) {
    proc_stat st{};
    st.start = 10;
    EXPECT_EQ(11644473610000000ull, agent_utils::qn_os_get_proc_starttime(0, &st));
    RootGuard root(kFixtures + "linux8");
    EXPECT_EQ((1000000000ull + 12345 / hz()) * 1000000 + 11644473600000000ull,
              agent_utils::qn_os_get_proc_starttime(100, nullptr));
    EXPECT_EQ(0u, agent_utils::qn_os_get_proc_starttime(999, nullptr));
}

TEST(QnOsProcess, CommandLines) {
    RootGuard root(kFixtures + "linux8");
    const struct {
        int pid;
        const char* text;  // null: none
    } cases[] = {{100, "a b"}, {101, "defunct"}, {999, nullptr}};
    for (const auto& c : cases) {
        char* text = agent_utils::qn_os_get_process_cmdline(c.pid);
        if (c.text) {
            EXPECT_STREQ(c.text, text) << c.pid;
        } else {
            EXPECT_EQ(nullptr, text);
        }
        free(text);
    }
    char small[10];
    memset(small, 'Z', sizeof small);
    EXPECT_EQ(79, agent_utils::qn_os_get_proc_cmdline(102, small, sizeof small));
    EXPECT_STREQ("/bin/slee", small);
    EXPECT_EQ(0, agent_utils::qn_os_get_proc_cmdline(999, small, sizeof small));
    EXPECT_STREQ("/bin/slee", small);  // untouched
    EXPECT_EQ(3, qn_os_get_cmdline_len(100));
}

TEST(QnOsProcess, StateWordsAndUidLine) {
    RootGuard root(kFixtures + "linux8");
    const struct {
        int pid;
        const char* word;
        const char* uid;
    } cases[] = {{100, "sleep", "Uid:   1000   1001   1002   1001"},
                 {101, "zombie", "Uid:   0   0   0   0"},
                 {102, "stop", "Uid:   5   6   7   6"}};
    for (const auto& c : cases) {
        char state[8], uid[64];
        ASSERT_EQ(1, agent_utils::qn_os_get_proc_state(c.pid, state, uid)) << c.pid;
        EXPECT_STREQ(c.word, state);
        EXPECT_STREQ(c.uid, uid);
    }
    char state[8], uid[64];
    EXPECT_EQ(0, agent_utils::qn_os_get_proc_state(999, state, uid));
    EXPECT_EQ(0, agent_utils::qn_os_get_proc_state(100, nullptr, uid));
    char* user = agent_utils::qn_os_get_process_user(101);
    EXPECT_STREQ("root", user);
    free(user);
    EXPECT_TRUE(agent_utils::qn_os_proc_in_global_zone(999));
}

TEST(QnOsProcess, StackSizeFromTheThreadRecordsProcess) {
    RootGuard root(kFixtures + "linux8");
    unsigned char record[0x28] = {};
    record[0x13] = 100;  // big-endian pid 100
    uint64_t size = 7;
    EXPECT_EQ(1, agent_utils::qn_os_get_stack_size(reinterpret_cast<const agent_utils::Tracks*>(record), &size));
    EXPECT_EQ(132u * 1024, size);
    record[0x13] = 101;  // a zombie has no stack figure
    EXPECT_EQ(0, agent_utils::qn_os_get_stack_size(reinterpret_cast<const agent_utils::Tracks*>(record), &size));
    EXPECT_EQ(0u, size);
}

TEST(QnOsProcess, LibraryInTheMemoryMap) {
    RootGuard root(kFixtures + "linux8");
    EXPECT_TRUE(agent_utils::qn_injection_filter("libjava.so", 100));
    EXPECT_FALSE(agent_utils::qn_injection_filter("libnothing", 100));
    EXPECT_FALSE(agent_utils::qn_injection_filter("(", 100));
    EXPECT_FALSE(agent_utils::qn_injection_filter("libjava.so", 999));
}

TEST(QnOsProcess, ExecutablePathCutAtHighByte) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path / "proc/555");
    ASSERT_EQ(0, symlink("/abc\xC3\xA9" "def", (tmp.path / "proc/555/exe").c_str()));
    RootGuard root(tmp.path.string());
    char buf[64];
    EXPECT_EQ(1, agent_utils::qn_os_get_proc_name(555, buf, sizeof buf));
    EXPECT_STREQ("/abc", buf);
    EXPECT_EQ(0, agent_utils::qn_os_get_proc_name(556, buf, sizeof buf));
    EXPECT_STREQ("", buf);
}

// /etc/passwd as the host has it, plus the given lines, put in place the way
// account tools do: a new file renamed over the old one.
bool replace_passwd(const std::string& host_passwd, const std::string& lines) {
    {
        std::ofstream out("/etc/passwd.varnik-new", std::ios::binary | std::ios::trunc);
        out << host_passwd << lines;
        if (!out) return false;
    }
    return rename("/etc/passwd.varnik-new", "/etc/passwd") == 0;
}

// A child that takes uid 4242 and waits; killed and reaped on scope exit.
struct ProcessOfUid {
    pid_t pid = fork();
    explicit ProcessOfUid(uid_t uid) {
        if (pid != 0) return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
        for (;;) pause();
    }
    ~ProcessOfUid() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // True once /proc shows the new owner.
    bool owned_by(uid_t uid) const {
        for (int i = 0; i < 2000; ++i) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string key; status >> key;) {
                if (key != "Uid:") continue;
                unsigned real = 0, effective = 0;
                status >> real >> effective;
                if (effective == uid) return true;
                break;
            }
            usleep(1000);
        }
        return false;
    }
};

std::string owner_of(pid_t pid) {
    char* name = agent_utils::qn_os_get_process_user(pid);
    const std::string text = name ? name : "(none)";
    free(name);
    return text;
}

// The account names of process owners are read from the system once per user,
// and read again when /etc/passwd is replaced. /etc is an overlay of a private
// mount namespace, so the host's file is never touched.
TEST(QnOsProcess, OwnerNamesAreKeptUntilThePasswordFileChanges) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    TempDir layers;
    std::filesystem::create_directories(layers.path / "upper");
    std::filesystem::create_directories(layers.path / "work");
    std::ifstream host("/etc/passwd", std::ios::binary);
    const std::string host_passwd((std::istreambuf_iterator<char>(host)), {});
    const std::string options =
        "lowerdir=/etc,upperdir=" + (layers.path / "upper").string() + ",workdir=" + (layers.path / "work").string();
    const int code = scratch::run_in_private_mounts([&]() -> int {
        if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return 77;
        if (!replace_passwd(host_passwd, "varnik-alpha:x:4242:4242::/:/bin/false\n")) return 10;
        ProcessOfUid child(4242);
        if (child.pid < 0 || !child.owned_by(4242)) return 11;
        const uint64_t lookups = plat::user_lookups();
        if (owner_of(child.pid) != "varnik-alpha") return 1;
        if (owner_of(child.pid) != "varnik-alpha" || plat::user_name(4242) != "varnik-alpha") return 2;
        if (plat::user_lookups() != lookups + 1) return 3;  // one look-up for the uid
        if (!plat::user_name(4243).empty() || !plat::user_name(4243).empty()) return 4;
        if (plat::user_lookups() != lookups + 2) return 5;  // a uid without an account is remembered too
        if (!replace_passwd(host_passwd, "varnik-bravo:x:4242:4242::/:/bin/false\n"
                                         "varnik-charlie:x:4243:4243::/:/bin/false\n"))
            return 10;
        if (owner_of(child.pid) != "varnik-bravo") return 6;
        if (plat::user_name(4243) != "varnik-charlie") return 7;
        {
            // Inside a tick the file is looked at once; the names stay as they were.
            plat::ProcTick tick;
            if (plat::user_name(4242) != "varnik-bravo") return 8;
            if (!replace_passwd(host_passwd, "varnik-delta:x:4242:4242::/:/bin/false\n")) return 10;
            if (owner_of(child.pid) != "varnik-bravo") return 9;
        }
        plat::ProcTick next;
        return owner_of(child.pid) == "varnik-delta" ? 0 : 12;
    });
    if (code == 77) GTEST_SKIP() << "no overlay of /etc in a private mount namespace";
    EXPECT_EQ(0, code) << "1-9, 12: a name was wrong or looked up again (see the step); 10, 11: set-up failed";
}

TEST(QnOsLive, OwnProcessThreadsAndHost) {
    std::promise<void> release;
    std::promise<int> started;
    std::thread worker([&] {
        started.set_value(agent_utils::qn_os_get_threadID());
        release.get_future().wait();
    });
    const int tid = started.get_future().get();
    proc_stat st{};
    ASSERT_EQ(1, agent_utils::qn_os_get_proc_stat(getpid(), &st));
    EXPECT_EQ(getppid(), st.ppid);
    EXPECT_GE(st.num_threads, 2);
    EXPECT_LE(st.start, static_cast<uint64_t>(time(nullptr)));
    EXPECT_GT(st.start + 600, static_cast<uint64_t>(time(nullptr)));
    proc_stat th{};
    EXPECT_EQ(1, agent_utils::qn_os_get_thread_stat(getpid(), tid, &th));
    EXPECT_EQ(tid, th.lwp);
    release.set_value();
    worker.join();

    char path[4096];
    ASSERT_EQ(1, agent_utils::qn_os_get_proc_name(getpid(), path, sizeof path));
    EXPECT_NE(nullptr, strstr(path, "test_collection"));

    SystemSnapshot snap;
    qn_os_populate_cpus(snap);
    EXPECT_EQ(static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)), snap.processors.size());
    EXPECT_GT(agent_utils::qn_os_memoryUsed(), 0);
    EXPECT_LT(agent_utils::qn_os_memoryUsed(), sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE));
    // The page cache is not memory in use: MemTotal - MemAvailable, within 1/16 of the total.
    std::ifstream meminfo("/proc/meminfo");
    int64_t total_kb = 0, available_kb = -1;
    for (std::string key; meminfo >> key;) {
        int64_t kb = 0;
        meminfo >> kb;
        if (key == "MemTotal:") total_kb = kb;
        if (key == "MemAvailable:") available_kb = kb;
        meminfo.ignore(64, '\n');
    }
    const int64_t used = agent_utils::qn_os_memoryUsed();
    if (available_kb >= 0) {
        EXPECT_NEAR(static_cast<double>(used), static_cast<double>((total_kb - available_kb) * 1024),
                    static_cast<double>(total_kb * 1024 / 16));
    }
    std::ifstream in("/proc/uptime");
    double up = 0;
    ASSERT_TRUE(in >> up);
    EXPECT_NEAR(up, static_cast<double>(agent_utils::qn_os_get_uptime()), 2.0);
    agent_utils::sysprocinfo info;
    agent_utils::qn_os_get_sysinfo(&info);
    EXPECT_GT(info.processes, 1u);
    EXPECT_GE(info.threads, info.processes);
}

}  // namespace
