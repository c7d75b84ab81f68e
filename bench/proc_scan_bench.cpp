// Reads every process and thread of the machine many times through the
// process probes, and the same /proc files (each process's and each thread's
// stat line, nothing more) with a minimal open/read reader and with a naive
// ifstream reader; prints rates, allocations and ratios. Targets: the probes
// cost at most 1.2 times the minimal reader and allocate nothing per process;
// exits 1 when one is missed.
// Usage: proc_scan_bench [idle processes to spawn, 1000] [rounds, 20]
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_util.h"
#include "bench/idle_children.h"
#include "collection/qn_os.h"
#include "platform/plat_process.h"

namespace {

using bench_util::cpu_seconds;

constexpr double kRatioTarget = 1.2;
constexpr double kAllocationsTarget = 0.01;  // per process

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};

std::vector<int> list_dir_numbers(const std::string& path) {
    std::vector<int> out;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(atoi(e->d_name));
        closedir(d);
    }
    return out;
}

// One pass through the probes: every process, then every thread of it.
uint64_t scan_probes() {
    uint64_t sum = 0;
    plat::ProcDir dir;
    for (int pid; (pid = dir.next()) >= 0;) {
        proc_stat st{};
        if (!agent_utils::qn_os_get_proc_stat(pid, &st)) continue;
        sum += st.utime;
        plat::for_each_task(pid, [&](int tid) {
            proc_stat th{};
            if (agent_utils::qn_os_get_thread_stat(pid, tid, &th)) sum += th.stime;
        });
    }
    return sum;
}

// The least a reader of the same files can do: open, read, scan.
bool minimal_read(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
}

uint64_t minimal_fields(const char* path) {
    char buf[4096];
    if (!minimal_read(path, buf, sizeof buf)) return 0;
    const char* p = strrchr(buf, ')');
    unsigned long long ut = 0, stt = 0;
    if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &stt);
    return ut + stt;
}

uint64_t scan_minimal() {
    uint64_t sum = 0;
    char path[64];
    for (int pid : list_dir_numbers("/proc")) {
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        sum += minimal_fields(path);
        for (int tid : list_dir_numbers("/proc/" + std::to_string(pid) + "/task")) {
            snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
            sum += minimal_fields(path);
        }
    }
    return sum;
}

uint64_t naive_fields(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return 0;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string f;
    uint64_t ut = 0, stt = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) ut = std::stoull(f);
        if (i == 15) stt = std::stoull(f);
    }
    return ut + stt;
}

uint64_t scan_naive() {
    uint64_t sum = 0;
    for (int pid : list_dir_numbers("/proc")) {
        const std::string dir = "/proc/" + std::to_string(pid);
        sum += naive_fields(dir + "/stat");
        for (int tid : list_dir_numbers(dir + "/task")) sum += naive_fields(dir + "/task/" + std::to_string(tid) + "/stat");
    }
    return sum;
}

struct Result {
    double cpu;
    uint64_t allocs, bytes;
};

template <class Fn>
Result measure(Fn fn, int rounds) {
    fn();  // warm the buffers and the caches
    const uint64_t a0 = g_allocs, b0 = g_bytes;
    const double t0 = cpu_seconds();
    volatile uint64_t sink = 0;
    for (int i = 0; i < rounds; ++i) sink = sink + fn();
    return {cpu_seconds() - t0, g_allocs - a0, g_bytes - b0};
}

}  // namespace

void* operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

int main(int argc, char** argv) {
    const int spawn = argc > 1 ? atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 20;
    IdleChildren children(spawn);
    const size_t procs = list_dir_numbers("/proc").size();
    printf("spawned %zu idle processes of 3 threads; %zu processes on the machine; %d rounds\n",
           children.pids.size(), procs, rounds);
    const Result probe = measure(scan_probes, rounds);
    const Result minimal = measure(scan_minimal, rounds);
    const Result naive = measure(scan_naive, rounds);
    const double n = static_cast<double>(procs) * rounds;
    const struct {
        const char* name;
        Result r;
    } rows[] = {{"probes", probe}, {"minimal", minimal}, {"ifstream", naive}};
    for (const auto& row : rows)
        printf("%-9s %9.0f processes/s  cpu %.3f s  %.2f allocations and %.0f bytes per process\n", row.name,
               n / row.r.cpu, row.r.cpu, row.r.allocs / n, row.r.bytes / n);
    const double ratio = probe.cpu / minimal.cpu, allocations = probe.allocs / n;
    const bool met = ratio <= kRatioTarget && allocations <= kAllocationsTarget;
    printf("probes cost %.2f times the minimal reader (target at most %.1f) and %.2f times the ifstream reader\n",
           ratio, kRatioTarget, probe.cpu / naive.cpu);
    printf("probes allocate %.3f times per process (target at most %.2f)\n", allocations, kAllocationsTarget);
    printf("%s\n", met ? "targets met" : "targets NOT met");
    return met ? 0 : 1;
}
