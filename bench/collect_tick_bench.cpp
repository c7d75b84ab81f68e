// CPU time of the collection thread on a host full of processes:
// 1. one collect tick (tree build, discovery and refresh of every process the
//    library does not report, segment compaction, system snapshot, JSON data
//    directory with gzip, every process reported) against two references: a
//    minimal reader of the /proc files a process monitor reads (five per
//    process and each thread's stat line), and the fair floor of the tick's
//    own work: the host files, one listing of /proc, each process's stat
//    line, and the gzip of the very JSON the tick wrote into a file; with
//    the agent's private memory;
// 2. one NIPD tick (listing and refresh of every process) against a reader that
//    lists /proc and reads each /proc/<pid>/stat once;
// 3. churn: 20 processes start and end every second; the known id set and the
//    private memory must not grow beyond the live processes;
// 4. the steady CPU share of one core of the collection thread with the
//    default periods;
// 5. the data entry of a tick, synced and published: its JSON text gzipped as
//    it is written, against the earlier form (plain file, read back and
//    gzipped in 1 KiB pieces with a yield every 5 KiB), and its wall time
//    against the 20 s period.
// Runs in a private IPC namespace (as root) so the segments are its own; the
// interceptor stand-in (tools/recwriter) writes PROC and SOCKETS records.
// Usage: collect_tick_bench [idle processes, 1000] [intercepted records, 200] [ticks, 10]
//                           [churn seconds, 60] [steady seconds, 120]
// Exits 1 when a target is missed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "bench/bench_util.h"
#include "bench/idle_children.h"
#include "bench/minimal_reader.h"
#include "collection/qn_data_collector_thread.h"
#include "daemon/qn_config.h"
#include "exchange/qn_shm_utils.h"
#include "collection/polled_process_manager_lin.h"
#include "collection/proc_tree.h"
#include "foundation/qn_json.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_time_util.h"
#include "platform/plat_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using bench_util::cpu_seconds;
using bench_util::median;
using bench_util::private_mib;

constexpr double kRatioTarget = 1.0;
constexpr double kFloorRatioTarget = 1.2;
constexpr double kNipdRatioTarget = 1.3;
constexpr int kChurnPerSecond = 20;
constexpr double kPrivateTargetMiB = 16.0;

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    const int err = posix_spawn(&child, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (err != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Records of the interceptor stand-in for the first n idle children.
int write_records(const std::string& recwriter, const std::vector<pid_t>& pids, int n) {
    if (run({recwriter, "create"}) != 0) return 0;
    int written = 0;
    for (int i = 0; i < n && i < static_cast<int>(pids.size()); ++i) {
        const std::string pid = std::to_string(pids[i]);
        if (run({recwriter, "proc", pid, "idle-" + pid}) == 0 && run({recwriter, "sockets", pid}) == 0) ++written;
    }
    return written;
}

// Every tick is a collect tick and no time is slept.
class AlwaysDue : public CycleClock {
public:
    QnAlignedTick aligned_tick(uint64_t) override { return {0, monotonic_ms()}; }
    void sleep_until_ms(uint64_t) override {}
};

// ---- The references.

using minimal_reader::kHostFiles;
using minimal_reader::numbers_in;
using minimal_reader::read_all;

size_t minimal_tick() { return minimal_reader::collect(); }

// The NIPD reader: list /proc, read each process's stat line once.
size_t minimal_nipd_tick() {
    static std::vector<char> buf(8192);
    size_t files = 0;
    char path[64];
    for (int pid : numbers_in("/proc")) {
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        files += read_all(path, buf);
    }
    return files;
}

// The fair floor of a collect tick: the host files, one listing of /proc, each
// process's stat line, the three files an intercepted process's refresh must
// read besides (its status for the stack size, its command line, as its
// record's name is not its executable's, and the stat line of its recorded
// thread), and the tick's JSON gzipped into a file at the default level, as
// the tick's own data file is.
size_t floor_tick(const std::string& json, const std::string& out, const std::vector<pid_t>& intercepted) {
    static std::vector<char> buf(8192);
    size_t files = 0;
    for (const char* f : kHostFiles) files += read_all(f, buf);
    char path[64];
    for (int pid : numbers_in("/proc")) {
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        files += read_all(path, buf);
    }
    for (pid_t pid : intercepted) {
        snprintf(path, sizeof path, "/proc/%d/status", pid);
        files += read_all(path, buf);
        snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
        files += read_all(path, buf);
        snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, pid);
        files += read_all(path, buf);
    }
    gzFile gz = gzopen(out.c_str(), "wb");
    if (gz) {
        gzwrite(gz, json.data(), static_cast<unsigned>(json.size()));
        gzclose(gz);
    }
    unlink(out.c_str());
    return files;
}

// Only NIPD ticks: the collect tick is never due, each call is 10 s later.
class NipdOnly : public CycleClock {
public:
    uint64_t monotonic_ms() override { return now_ += 10000; }
    QnAlignedTick aligned_tick(uint64_t) override { return {UINT64_MAX / 2, UINT64_MAX / 2}; }
    void sleep_until_ms(uint64_t) override {}

private:
    uint64_t now_ = 1000000;
};

// Short-lived children: each lives about a second, 20 start every second.
class Churn {
public:
    ~Churn() {
        for (pid_t p : live_) kill(p, SIGKILL);
        for (pid_t p : live_) waitpid(p, nullptr, 0);
    }
    void start_one() {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            usleep(500000 + static_cast<useconds_t>(getpid() % 1000) * 1000);
            _exit(0);
        }
        if (pid > 0) live_.push_back(pid);
    }
    void reap() {
        for (auto it = live_.begin(); it != live_.end();)
            it = waitpid(*it, nullptr, WNOHANG) != 0 ? live_.erase(it) : std::next(it);
    }

private:
    std::vector<pid_t> live_;
};

double process_cpu_share(double cpu, double wall) { return wall > 0 ? 100.0 * cpu / wall : 0; }

void report_to_null(PolledProcessManager& m) {
    _jsonOutFile* out = qn_openJsonOutfile("/dev/null");
    qn_jsonArrayOpen(out);
    m.report_all(out, true);
    qn_jsonArrayClose(out);
    qn_closeJsonOutfile(out);
}

// False when a target was missed.
bool churn_section(int seconds) {
    if (seconds <= 0) return true;
    PolledProcessManager manager;
    ProcTree tree;
    Churn churn;
    size_t worst_excess = 0, largest_known = 0;
    double private_start = 0, private_end = 0;
    const uint64_t begin = qni_time_monotonic_ms();
    for (int second = 0; second < seconds; ++second) {
        for (int i = 0; i < kChurnPerSecond; ++i) {
            churn.start_one();
            usleep(1000000 / kChurnPerSecond);
            churn.reap();
        }
        {
            plat::ProcTick readings;
            tree.build();
            manager.add_new_pids(tree, qn_time_systime_ms());
            manager.update_all(tree);
        }
        report_to_null(manager);
        const size_t listed = numbers_in("/proc").size();
        largest_known = std::max(largest_known, manager.tasks().size());
        if (manager.tasks().size() > listed) worst_excess = std::max(worst_excess, manager.tasks().size() - listed);
        if (second == 4) private_start = private_mib();  // after the first reports settle
        private_end = private_mib();
    }
    const double took = (qni_time_monotonic_ms() - begin) / 1000.0;
    printf("churn: %d processes/s for %.0f s: known set at most %zu ids, at most %zu above the ids in /proc: %s\n",
           kChurnPerSecond, took, largest_known, worst_excess, worst_excess <= kChurnPerSecond ? "met" : "MISSED");
    printf("churn: private memory %.1f MiB after 5 s, %.1f MiB at the end: %s\n", private_start, private_end,
           private_end <= private_start + 1.0 ? "met" : "MISSED");
    return worst_excess <= kChurnPerSecond && private_end <= private_start + 1.0;
}

void steady_section(int seconds) {
    if (seconds <= 0) return;
    qn_config_update([](collect_config& c) {
        c.CollectPeriod = 20000;  // the defaults
        c.NIPDPeriod = 5000;
    });
    DataCollectorThread thread;  // the real clock: it sleeps between its ticks
    const uint64_t begin = qni_time_monotonic_ms();
    const double cpu0 = cpu_seconds();
    while (qni_time_monotonic_ms() - begin < static_cast<uint64_t>(seconds) * 1000) thread.run_once();
    const double wall = (qni_time_monotonic_ms() - begin) / 1000.0;
    printf("steady: collection thread with default periods over %.0f s: %.2f%% of one core\n", wall,
           process_cpu_share(cpu_seconds() - cpu0, wall));
}

// The JSON of the newest data directory's datafile.json.gz.
std::string newest_data_file(const std::string& data_dir) {
    std::string newest;
    for (const auto& e : std::filesystem::directory_iterator(data_dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("varnik-", 0) == 0 && e.is_directory() && name > newest) newest = name;
    }
    if (newest.empty()) return "";
    gzFile f = gzopen((data_dir + "/" + newest + "/datafile.json.gz").c_str(), "rb");
    if (!f) return "";
    std::string text;
    char buf[65536];
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return text;
}

// Processes in a data file: all, and those with LibVer 0.
std::pair<int, int> reported_processes(const std::string& text) {
    int all = 0, polled = 0;
    for (size_t at = 0; (at = text.find("\"LibVer\"", at)) != std::string::npos; ++at) {
        ++all;
        polled += text.compare(text.find(':', at), 6, ": \"0\",") == 0;
    }
    return {all, polled};
}

// ---- The data entry of a tick.

constexpr double kEntryRatioTarget = 1.0;
constexpr double kSyncShareTarget = 1.0;  // % of the collect period
constexpr int kEntryRounds = 15;

// The earlier form, made as sound: in a hidden entry, the text written plain,
// read back and gzipped in 1 KiB pieces with a yield every fifth, the plain
// file removed, the gzip synced and the entry published as the agent does.
int entry_the_earlier_way(const std::string& text) {
    DataEntry entry;
    if (!qn_data_entry_open(entry)) return 0;
    const std::string plain = std::string(entry.path) + "datafile.json";
    const int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    _jsonOutFile* out = qn_jsonOutfileFromFileDesc(fd);
    close(fd);
    qn_jsonOutfilePrettyPrint(out, 0);
    qn_jsonStringValue(out, text.c_str());
    bool written = qn_closeJsonOutfile(out) == 0;
    FILE* in = fopen(plain.c_str(), "rb");
    const agent_utils::Fd gz_fd(open((plain + ".gz").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    gzFile gz = gz_fd.ok() ? gzdopen(dup(gz_fd.get()), "wb") : nullptr;
    char piece[1024];
    int pieces = 0, yields = 0;
    for (size_t n; in && gz && (n = fread(piece, 1, sizeof piece, in)) > 0;) {
        written = gzwrite(gz, piece, static_cast<unsigned>(n)) > 0 && written;
        if (++pieces % 5 == 0) yields += sched_yield() == 0;
    }
    if (in) fclose(in);
    written = gz && gzclose(gz) == Z_OK && qn_sync(gz_fd.get()) && written;
    unlink(plain.c_str());
    qn_data_entry_publish(entry, written);
    return yields;
}

// The agent's form: a hidden entry, the text gzipped as it is written into a
// synced file, the entry synced, renamed and the data directory synced.
void entry_the_agents_way(const std::string& text) {
    DataEntry entry;
    if (!qn_data_entry_open(entry)) return;
    JsonOutfile out(qn_openJsonOutfileAt(entry.dir.get(), "datafile.json.gz", kJsonOutNew | kJsonOutGzip));
    qn_jsonOutfilePrettyPrint(out.get(), 0);
    qn_jsonStringValue(out.get(), text.c_str());
    const bool written = qn_closeJsonOutfile(out) == 0;
    qn_data_entry_publish(entry, written);
}

template <class Work>
std::pair<double, double> cpu_and_wall(Work work) {
    const double c0 = cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    work();
    return {cpu_seconds() - c0, std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count()};
}

// True when both targets are met. The entries go on a disk-backed file system.
bool data_entry_section(const std::string& text) {
    if (text.empty()) {
        printf("data entry: no data file to replay: MISSED\n");
        return false;
    }
    varnik_test::TempDir disk("varnik-bench-entry", "/var/tmp");
    const std::string data_dir = qn_config->DataDir;
    const auto use = [](const std::string& dir) {
        qn_config_update([&dir](collect_config& c) { snprintf(c.DataDir, sizeof c.DataDir, "%s", dir.c_str()); });
    };
    use(disk.path.string());
    std::vector<double> earlier, earlier_wall, agents, agents_wall;
    int yields = 0;
    for (int i = 0; i < kEntryRounds; ++i) {
        const auto [cpu0, wall0] = cpu_and_wall([&] { yields = entry_the_earlier_way(text); });
        earlier.push_back(cpu0);
        earlier_wall.push_back(wall0);
        const auto [cpu, wall] = cpu_and_wall([&] { entry_the_agents_way(text); });
        agents.push_back(cpu);
        agents_wall.push_back(wall);
    }
    use(data_dir);
    const double before = median(earlier), after = median(agents), wall = median(agents_wall);
    const double ratio = before > 0 ? after / before : 0;
    const double share = 100.0 * wall / 20.0;
    printf("data entry: %zu KiB of JSON text, synced and published (median of %d)\n", text.size() / 1024, kEntryRounds);
    printf("  plain, read back, gzipped in 1 KiB pieces (%d yields) %8.2f ms cpu %8.2f ms wall\n", yields,
           before * 1e3, median(earlier_wall) * 1e3);
    printf("  gzipped as it is written                             %8.2f ms cpu %8.2f ms wall\n", after * 1e3,
           wall * 1e3);
    printf("  ratio %.2f (target at most %.1f): %s\n", ratio, kEntryRatioTarget, ratio <= kEntryRatioTarget ? "met" : "MISSED");
    printf("  one entry per 20 s: %.4f%% of one core; its wall time %.3f%% of the period (target at most %.0f%%): %s\n",
           100.0 * after / 20.0, share, kSyncShareTarget, share <= kSyncShareTarget ? "met" : "MISSED");
    return ratio <= kEntryRatioTarget && share <= kSyncShareTarget;
}

std::string recwriter_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    return (std::filesystem::path(self).parent_path().parent_path() / "tools/recwriter/recwriter").string();
}

}  // namespace

int main(int argc, char** argv) {
    const int spawn = argc > 1 ? atoi(argv[1]) : 1000;
    const int records = argc > 2 ? atoi(argv[2]) : 200;
    const int ticks = std::max(1, argc > 3 ? atoi(argv[3]) : 10);
    const int churn_seconds = argc > 4 ? atoi(argv[4]) : 60;
    const int steady_seconds = argc > 5 ? atoi(argv[5]) : 120;

    // Segments of our own: never the host's.
    const bool private_ipc = unshare(CLONE_NEWIPC) == 0;
    if (!private_ipc) printf("no private IPC namespace (%s): running without intercepted records\n", strerror(errno));

    varnik_test::TempDir data("varnik-bench");
    qn_config_update([&data](collect_config& c) {
        snprintf(c.DataDir, sizeof c.DataDir, "%s", data.path.c_str());
        snprintf(c.hostname, sizeof c.hostname, "bench");
        c.CollectPeriod = 20000;
        c.NIPDPeriod = 5000;
        c.NIPD = true;
        c.DiskSpacePruneOld = true;
    });

    IdleChildren children(spawn);
    int written = 0;
    if (private_ipc) {
        written = write_records(recwriter_path(), children.pids, records);
        if (!qn_shm_init(0)) printf("segment not attached\n");
    }
    printf("%zu idle processes of 3 threads, %d intercepted processes with sockets, %zu processes in /proc\n",
           children.pids.size(), written, numbers_in("/proc").size());

    double peak_private = private_mib();
    std::vector<double> tick_cpu, reader_cpu, floor_cpu;
    const std::vector<pid_t> intercepted(children.pids.begin(), children.pids.begin() + written);
    {
        DataCollectorThread thread(std::make_shared<AlwaysDue>());
        thread.run_once();  // the first tick discovers every process
        peak_private = std::max(peak_private, private_mib());
        for (int i = 0; i < ticks; ++i) {
            const double t0 = cpu_seconds();
            thread.run_once();
            tick_cpu.push_back(cpu_seconds() - t0);
            peak_private = std::max(peak_private, private_mib());
            const double r0 = cpu_seconds();
            minimal_tick();
            reader_cpu.push_back(cpu_seconds() - r0);
            // In turn with the tick and the reader, so that all three find the
            // caches alike; the copy of the JSON is gone, and its memory given
            // back, before the next tick's memory is taken.
            {
                const std::string tick_json = newest_data_file(data.path);
                const double f0 = cpu_seconds();
                floor_tick(tick_json, data.path.string() + "/floor.json.gz", intercepted);
                floor_cpu.push_back(cpu_seconds() - f0);
            }
            malloc_trim(0);
        }
    }
    const std::string json = newest_data_file(data.path);
    std::vector<double> nipd_cpu, nipd_reader_cpu;
    {
        DataCollectorThread thread(std::make_shared<NipdOnly>());
        thread.run_once();  // discovery
        for (int i = 0; i < ticks; ++i) {
            const double t0 = cpu_seconds();
            thread.run_once();
            nipd_cpu.push_back(cpu_seconds() - t0);
            const double r0 = cpu_seconds();
            minimal_nipd_tick();
            nipd_reader_cpu.push_back(cpu_seconds() - r0);
        }
    }
    const double tick = median(tick_cpu), reader = median(reader_cpu), floor = median(floor_cpu);
    const double ratio = reader > 0 ? tick / reader : 0;
    const double floor_ratio = floor > 0 ? tick / floor : 0;
    bool met = true;
    auto verdict = [&met](bool ok) {
        met = met && ok;
        return ok ? "met" : "MISSED";
    };
    printf("collect tick   %8.2f ms cpu (median of %d)\n", tick * 1e3, ticks);
    printf("minimal reader %8.2f ms cpu (median of %d)\n", reader * 1e3, ticks);
    printf("fair floor     %8.2f ms cpu (median of %d; list, stat, the intercepted ones' three files, gzip of the tick's %zu bytes of JSON)\n",
           floor * 1e3, ticks, json.size());
    printf("ratio to the minimal reader %.2f (target at most %.1f): %s\n", ratio, kRatioTarget,
           verdict(ratio <= kRatioTarget));
    printf("ratio to the fair floor     %.2f (target at most %.1f): %s\n", floor_ratio, kFloorRatioTarget,
           verdict(floor_ratio <= kFloorRatioTarget));
    printf("private memory peak %.1f MiB (target at most %.0f): %s\n", peak_private, kPrivateTargetMiB,
           verdict(peak_private <= kPrivateTargetMiB));
    const auto [reported, polled] = reported_processes(json);
    printf("last data directory: %d processes reported, %d of them not intercepted (LibVer 0)\n", reported, polled);
    const double nipd = median(nipd_cpu), nipd_reader = median(nipd_reader_cpu);
    const double nipd_ratio = nipd_reader > 0 ? nipd / nipd_reader : 0;
    printf("NIPD tick      %8.2f ms cpu (median of %d)\n", nipd * 1e3, ticks);
    printf("list+stat      %8.2f ms cpu (median of %d)\n", nipd_reader * 1e3, ticks);
    printf("ratio %.2f (target at most %.1f): %s\n", nipd_ratio, kNipdRatioTarget,
           verdict(nipd_ratio <= kNipdRatioTarget));
    met = data_entry_section(json) && met;
    met = churn_section(churn_seconds) && met;
    steady_section(steady_seconds);
    printf("%s\n", met ? "targets met" : "targets NOT met");
    return met ? 0 : 1;
}
