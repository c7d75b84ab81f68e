#include "collection/qn_snapshot_collector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "collection/qn_os.h"
#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "exchange/ipc_namespace.h"
#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/json.h"
#include "foundation/qn_json.h"
#include "foundation/qn_time_lin.h"
#include "platform/plat_file.h"
#include "support/read_file.h"

namespace {

const std::string kFixtures = VARNIK_SOURCE_DIR "/tests/fixtures/";

struct RootGuard {
    explicit RootGuard(const std::string& root) { plat::set_root(root.c_str()); }
    ~RootGuard() { plat::set_root("/"); }
};

void set_identity(const char* collector_id, const char* host) {
    qn_config_update([&](collect_config& c) {
        snprintf(c.CollectorID, sizeof c.CollectorID, "%s", collector_id);
        snprintf(c.hostname, sizeof c.hostname, "%s", host);
    });
}

// Runs fn in a forked child (private namespaces stay there); true when it passed.
template <class Fn>
bool in_child(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const NetworkDeviceSnapshot* device(const SystemSnapshot& s, const char* name) {
    for (const NetworkDeviceSnapshot& d : s.networkDevices)
        if (d.Name == name) return &d;
    return nullptr;
}

TEST(SystemSnapshotCollect, FixtureHostInEveryField) {
    set_identity("c-42", "fixture\"host");
    qn_gen_disk_string2struct("ext4 xfs");
    RootGuard root(kFixtures + "linux8");
    SystemSnapshot cpus;
    qn_os_populate_cpus(cpus);

    SystemSnapshot s;
    const time_t before = ::time(nullptr);
    qn_system_snapshot_collect(s);
    const time_t after = ::time(nullptr);

    EXPECT_EQ("c-42", s.CollectorID);
    EXPECT_EQ("Solaris", s.OS);
    EXPECT_EQ("Solaris", s.OSType);
    EXPECT_EQ("fixture\"host", s.HostName);
    EXPECT_EQ("0.182.0", s.Version);
    EXPECT_EQ("98a03621", s.Build);
    EXPECT_EQ("SYSTEM", s.Name);
    ASSERT_EQ(2u, s.disks.size());
    EXPECT_EQ("/", s.disks.front().name);
    ASSERT_EQ(2u, s.diskIOs.size());
    EXPECT_EQ("vda", s.diskIOs.front().Name);
    ASSERT_EQ(8u, s.processors.size());
    EXPECT_EQ("Processor7", s.processors.back().Name);
    EXPECT_EQ(cpus.KernelTime, s.KernelTime);
    EXPECT_EQ(cpus.UserTime, s.UserTime);
    EXPECT_EQ(cpus.IdleTime, s.IdleTime);
    EXPECT_EQ("0.52", s.LoadAverage);
    EXPECT_EQ(3u, s.ProcessCount);
    EXPECT_EQ(5u, s.ThreadCount);
    EXPECT_EQ(21u, s.PageFaults);
    EXPECT_GT(s.Memory, 0u);
    EXPECT_EQ(s.Memory + 1572864ull * 1024, s.SwapAndPhysicalUsed);  // swap in use, KB
    const long stamp = std::stol(s.time);
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);
    EXPECT_EQ(0u, s.ReadBytes + s.WriteBytes + s.LastRxStatus + s.Flags + s.ContextSwitches);
    EXPECT_TRUE(s.tvts.empty());
}

TEST(SystemSnapshotCollect, IntervalFromTheSegmentWord) {
    test_ipc::in_private_ipc([] {
        SystemSnapshot detached;
        qn_system_snapshot_collect(detached);
        EXPECT_EQ(0u, detached.CollectionDurationInUs);  // no segment: nothing stored

        ASSERT_TRUE(qn_shm_init(1));
        void* word = qn_lastAgentShmHarvestTimeAddr();
        ASSERT_NE(nullptr, word);
        ASSERT_EQ(0u, qn_be::get64(word));
        SystemSnapshot first;
        qn_system_snapshot_collect(first);
        EXPECT_EQ(0u, first.CollectionDurationInUs);
        const uint64_t stored = qn_be::get64(word);
        EXPECT_NEAR(static_cast<double>(qni_time_monotonic_100ns() / 10), static_cast<double>(stored), 5e6);

        qn_be::put64(word, stored - 60000000);  // the previous sample a minute ago
        SystemSnapshot second;
        qn_system_snapshot_collect(second);
        EXPECT_GE(second.CollectionDurationInUs, 60000000u);
        EXPECT_LT(second.CollectionDurationInUs, 65000000u);
        EXPECT_EQ(stored - 60000000 + second.CollectionDurationInUs, qn_be::get64(word));

        qn_be::put64(word, stored + 3600000000ull);  // ahead of this clock: no wrapped interval
        SystemSnapshot third;
        qn_system_snapshot_collect(third);
        EXPECT_EQ(0u, third.CollectionDurationInUs);
        EXPECT_LT(qn_be::get64(word), stored + 3600000000ull);
    });
}

bool can_make_network() { return geteuid() == 0 && system("command -v ip >/dev/null 2>&1") == 0; }

// Loopback, a configured link that is up, one that is down, and two links without an address.
TEST(SystemSnapshotCollect, InterfacesWithAnAddressOnly) {
    if (!can_make_network()) GTEST_SKIP() << "needs root and ip(8) for a network namespace";
    EXPECT_TRUE(in_child([] {
        if (unshare(CLONE_NEWNET) != 0) return false;
        const char* setup =
            "ip link set lo up && ip link add v0 type veth peer name v1 && ip link add v2 type veth peer name v3"
            " && ip addr add 10.7.0.1/24 dev v0 && ip link set v0 up && ip addr add 10.7.1.1/24 dev v1"
            " && ip link set v2 up";
        if (system(setup) != 0) return false;
        SystemSnapshot s;
        qn_system_snapshot_collect(s);
        const NetworkDeviceSnapshot* lo = device(s, "lo");
        const NetworkDeviceSnapshot* v0 = device(s, "v0");
        const NetworkDeviceSnapshot* v1 = device(s, "v1");
        bool ok = s.networkDevices.size() == 3 && lo && v0 && v1;
        ok = ok && lo->status == 1 && v0->status == 1 && v1->status == 2;
        if (!ok) {
            for (const NetworkDeviceSnapshot& d : s.networkDevices) fprintf(stderr, "%s %d\n", d.Name.c_str(), d.status);
        }
        return ok;
    }));
}

double proc_uptime() {
    std::ifstream in("/proc/uptime");
    double up = 0;
    in >> up;
    return up;
}

std::string written(const SystemSnapshot& s, DatafileFormatType format, const jvl_output_t& jvl) {
    char path[] = "/tmp/qn_snapshot_collector_test.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    close(fd);
    {
        JsonOutfile out(qn_openJsonOutfile(path));
        qn_jsonOutfileUseQuotes(out.get(), format == eJSON);
        if (format == eJSON) qn_jsonObjectOpen(out.get());
        s.report(out.get(), format, jvl);
        if (format == eJSON) qn_jsonObjectClose(out.get());
    }
    std::string text = varnik_test::read_all(path);
    unlink(path);
    return text;
}

TEST(SystemSnapshotCollectLive, ThisHost) {
    SystemSnapshot s;
    qn_system_snapshot_collect(s);
    EXPECT_EQ(static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF)), s.processors.size());
    EXPECT_GE(s.ProcessCount, 1u);
    EXPECT_GE(s.ThreadCount, s.ProcessCount);
    EXPECT_GT(s.Memory, 0u);
    EXPECT_GE(s.SwapAndPhysicalUsed, s.Memory);
    EXPECT_NEAR(proc_uptime(), static_cast<double>(s.Uptime), 2.0);
    EXPECT_FALSE(s.LoadAverage.empty());
    const NetworkDeviceSnapshot* lo = device(s, "lo");
    ASSERT_NE(nullptr, lo);
    EXPECT_EQ(1, lo->status);

    jvl_output_t jvl{};
    jvl.v[JVL_SYSTEM_SNAPSHOT] = 1;
    jvl.v[JVL_NETWORK_DEVICE_SNAPSHOT] = 1;
    for (DatafileFormatType format : {eJSON, eJVL}) {
        const std::string text = written(s, format, jvl);
        EXPECT_TRUE(qn_json_validate(text.c_str())) << text;
    }
}

}  // namespace
