// The polled-data scheduler with commands of interval 1 s that run `true`:
// with 1,000 commands, the scheduler's own CPU time per tick (target < 1 ms);
// and with a pool of one worker, its command throughput against a plain loop
// of popen("true") in the same run (target >= 80%). For the throughput the
// worker is offered twice as many commands a second as the plain loop runs,
// so that the worker and not the offered load is the limit. As root the bench
// first becomes nobody, so that commands are not wrapped in su and both loops
// start the same command. Exits 1 when a target is missed.
//   polled_scheduler_bench [seconds per phase]   (default 5)
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qn_config.h"
#include "polled/qn_polled_data.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCommands = 1000;
constexpr double kOfferedPerRun = 2.0;

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void become_nobody() {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        perror("dropping root");
        exit(1);
    }
}

void configure(int commands) {
    std::string doc = R"({"commands": [)";
    for (int i = 0; i < commands; ++i)
        doc += std::string(i ? "," : "") + R"({"name": "c)" + std::to_string(i) +
               R"(", "interval": "1", "username": "nobody", "script": "true"})";
    doc += "]}";
    pd_config_process(doc.data());
}

size_t drain_results() {
    size_t n = 0;
    auto chain = pd_results_get();
    for (const pd_results_t* r = chain.get(); r; r = r->next_result.get()) ++n;
    pd_results_free(std::move(chain));
    return n;
}

struct Phase {
    double mean_tick_ms = 0, max_tick_ms = 0;
    size_t results = 0;
    double seconds = 0;
};

// Ticks once a second like the scheduler thread, timing each tick's CPU.
// Throughput counts from the end of the first tick, which starts the pool.
Phase run_phase(int workers, int seconds) {
    qn_config_edit().pdThreadCount = workers;
    Phase p;
    double total = 0;
    const auto start = Clock::now();
    Clock::time_point counting_from;
    for (int t = 0; t <= seconds; ++t) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t + 1));
        const double before = thread_cpu_ms();
        _pd_tick();
        const double used = thread_cpu_ms() - before;
        total += used;
        p.max_tick_ms = std::max(p.max_tick_ms, used);
        const size_t done = drain_results();
        if (t == 0) counting_from = Clock::now();
        else p.results += done;
    }
    p.seconds = std::chrono::duration<double>(Clock::now() - counting_from).count();
    p.mean_tick_ms = total / (seconds + 1);
    return p;
}

void stop_workers() {
    qn_config_edit().pdThreadCount = 0;
    for (int i = 0; i < 200; ++i) {
        _pd_tick();
        int running = 0, unjoined = 0;
        _pd_pool_counts(&running, &unjoined);
        if (running == 0 && unjoined == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    drain_results();
}

double plain_popen_rate(int seconds) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    size_t runs = 0;
    char block[4096];
    while (Clock::now() < end) {
        FILE* pipe = popen("true 2>&1", "r");
        if (!pipe) continue;
        while (fread(block, 1, sizeof block, pipe) == sizeof block) {
        }
        pclose(pipe);
        ++runs;
    }
    return runs / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 5;
    become_nobody();
    configure(kCommands);

    // Enough workers that every command comes back each second.
    const Phase busy = run_phase(16, seconds);
    stop_workers();
    const double plain_rate = plain_popen_rate(seconds);
    const int offered = std::max(kCommands, static_cast<int>(plain_rate * kOfferedPerRun));
    configure(offered);
    const Phase one = run_phase(1, seconds);
    stop_workers();
    const double worker_rate = one.results / one.seconds;
    const double ratio = worker_rate / plain_rate;

    printf("commands configured          %d, interval 1 s, running true\n", kCommands);
    printf("scheduler CPU per tick       mean %.3f ms, max %.3f ms (16 workers, %zu runs in %.1f s; target < 1 ms)\n",
           busy.mean_tick_ms, busy.max_tick_ms, busy.results, busy.seconds);
    printf("one worker offered           %d commands, interval 1 s (%.1f times the plain loop's rate)\n", offered,
           offered / plain_rate);
    printf("scheduler CPU per tick       mean %.3f ms, max %.3f ms (1 worker; target < 1 ms)\n",
           one.mean_tick_ms, one.max_tick_ms);
    printf("one worker                   %.1f commands/s\n", worker_rate);
    printf("plain popen(\"true\") loop     %.1f commands/s\n", plain_rate);
    printf("ratio                        %.2f (target >= 0.80)\n", ratio);
    const bool met = busy.mean_tick_ms < 1.0 && one.mean_tick_ms < 1.0 && ratio >= 0.8;
    printf("%s\n", met ? "targets met" : "targets NOT met");
    return met ? 0 : 1;
}
