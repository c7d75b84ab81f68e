// Cost of the summaries on a host full of processes: with 1,000 idle processes
// and 15 collect ticks per summary period, the CPU time of the summary updates
// of a tick (one system and one update per process, and at each boundary the
// rows, gzip and publishing, spread over the period's ticks) against the CPU time
// of a collect tick that writes a data directory, in the same run. The system
// sample that the pass takes (as a data directory does) is measured alone and
// taken off. Target ratio: at
// most 0.2. Prints the private memory after 3 periods, which must stay bounded
// by one period's processes.
// Usage: summary_bench [idle processes, 1000] [periods, 3]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "bench/idle_children.h"
#include "collection/data_summary.h"
#include "collection/polled_process_manager_lin.h"
#include "collection/proc_tree.h"
#include "collection/qn_data_collector_thread.h"
#include "collection/qn_snapshot_collector.h"
#include "daemon/qn_config.h"
#include "foundation/qn_time_util.h"
#include "platform/plat_process.h"
#include "tests/support/temp_dir.h"

namespace {

using bench_util::cpu_seconds;
using bench_util::median;
using bench_util::private_mib;

constexpr double kRatioTarget = 0.2;
constexpr uint64_t kCollectMs = 20000;
constexpr int kTicksPerPeriod = 15;

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Every run_once is a collect tick and nothing is slept.
class AlwaysDue : public CycleClock {
public:
    QnAlignedTick aligned_tick(uint64_t) override { return {0, monotonic_ms()}; }
    void sleep_until_ms(uint64_t) override {}
};

// Ticks 20 s apart on both clocks, starting on a boundary.
class StepClock : public CycleClock {
public:
    uint64_t monotonic_ms() override { return wall - 1'000'000'000; }
    uint64_t wall_ms() override { return wall; }
    QnAlignedTick aligned_tick(uint64_t period_ms) override {
        const uint64_t wait = qn_time_aligned_wait_ms(wall, period_ms);
        return {wall + wait, monotonic_ms() + wait};
    }
    void sleep_until_ms(uint64_t) override {}
    // The next boundary of the real time, so that every process is older than the clock.
    uint64_t wall = (qn_time_systime_ms() / 300000 + 1) * 300000;
};

}  // namespace

int main(int argc, char** argv) {
    const int spawn = argc > 1 ? atoi(argv[1]) : 1000;
    const int periods = std::max(1, argc > 2 ? atoi(argv[2]) : 3);

    varnik_test::TempDir data("varnik-bench");
    qn_config_update([&data](collect_config& c) {
        snprintf(c.DataDir, sizeof c.DataDir, "%s", data.path.c_str());
        c.CollectPeriod = kCollectMs;
        c.SummaryPeriod = 0;
        c.NIPD = true;
        c.DiskSpacePruneOld = true;
        c.jvl_output = {};
    });
    IdleChildren children(spawn);

    // The collect tick that writes a data directory of every process.
    std::vector<double> tick_cpu;
    {
        DataCollectorThread thread(std::make_shared<AlwaysDue>());
        thread.run_once();  // the first tick discovers every process
        for (int i = 0; i < kTicksPerPeriod; ++i) {
            const double t0 = cpu_seconds();
            thread.run_once();
            tick_cpu.push_back(cpu_seconds() - t0);
        }
    }

    // The summary pass over the same processes, followed as the collection
    // thread follows them; their refresh between ticks is the tick's own work.
    qn_config_update([](collect_config& c) { c.SummaryPeriod = kCollectMs * kTicksPerPeriod; });
    auto clock = std::make_shared<StepClock>();
    DataSummary summary(clock);
    ProcTree tree;
    PolledProcessManager manager;
    const auto follow = [&] {
        plat::ProcTick proc_tick;
        tree.build();
        manager.add_new_pids(tree, clock->wall);
        manager.update_all(tree);
    };
    follow();
    summary.run(clock->monotonic_ms(), tree, manager);  // opens the first period
    const size_t followed = manager.processes().size();
    std::vector<double> summary_cpu, sample_cpu;
    std::vector<double> private_after;
    for (int p = 0; p < periods; ++p) {
        for (int i = 0; i < kTicksPerPeriod; ++i) {
            clock->wall += kCollectMs;
            follow();
            const double t0 = cpu_seconds();
            summary.run(clock->monotonic_ms(), tree, manager);
            summary_cpu.push_back(cpu_seconds() - t0);
            // The system sample that the pass takes, which a data directory takes as well.
            const double s0 = cpu_seconds();
            SystemSnapshot sample;
            qn_system_snapshot_collect(sample);
            sample_cpu.push_back(cpu_seconds() - s0);
        }
        private_after.push_back(private_mib());
    }

    const double tick = median(tick_cpu), pass = mean(summary_cpu), sample = mean(sample_cpu);
    const double updates = std::max(0.0, pass - sample);
    const double ratio = tick > 0 ? updates / tick : 0;
    printf("%zu idle processes, %zu followed, %d ticks per period, %d periods\n", children.pids.size(), followed,
           kTicksPerPeriod, periods);
    printf("collect tick (data directory): %.2f ms CPU (median)\n", tick * 1e3);
    printf("summary pass per tick:         %.2f ms CPU (mean, boundaries included; max %.2f ms)\n", pass * 1e3,
           *std::max_element(summary_cpu.begin(), summary_cpu.end()) * 1e3);
    printf("of which the system sample:    %.2f ms CPU (mean)\n", sample * 1e3);
    printf("summary updates per tick:      %.2f ms CPU\n", updates * 1e3);
    printf("ratio updates/tick: %.3f (target <= %.1f) %s\n", ratio, kRatioTarget, ratio <= kRatioTarget ? "ok" : "OVER");
    for (size_t i = 0; i < private_after.size(); ++i)
        printf("private memory after period %zu: %.1f MiB\n", i + 1, private_after[i]);
    return ratio <= kRatioTarget ? 0 : 1;
}
