// A clock the polled-data tests move by hand, and a scheduler set up around
// it: the configuration, the ticks and the workers run for real, only time is
// the test's. Cleans up its workers, lists and results when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/qn_config.h"
#include "polled/qn_polled_data.h"
#include "support/polled_groups.h"
#include "support/sandbox_harness.h"
#include "support/temp_dir.h"

namespace varnik_test {

// 1e9 s of wall-clock time: a multiple of every interval the tests use.
inline std::atomic<uint64_t> g_fake_wall_ms{1000000000000ULL};
inline std::atomic<uint64_t> g_fake_monotonic_ms{10000000ULL};

inline uint64_t fake_monotonic_ms() { return g_fake_monotonic_ms.load(); }
inline uint64_t fake_wall_ms() { return g_fake_wall_ms.load(); }

inline void advance_ms(uint64_t ms) {
    g_fake_wall_ms += ms;
    g_fake_monotonic_ms += ms;
}

class PolledScheduler {
public:
    explicit PolledScheduler(int workers) : environment_{fake_monotonic_ms, fake_wall_ms, nullptr} {
        script_dir_ = dir.path.string() + "/scripts";
        std::filesystem::create_directories(script_dir_);
        environment_.script_dir = script_dir_.c_str();
        _pd_environment_set(&environment_);
        g_fake_wall_ms = 1000000000000ULL;
        g_fake_monotonic_ms = 10000000ULL;
        pd_results_cleanup();
        set_workers(workers);
    }
    ~PolledScheduler() {
        touch("go.all");  // opens every gate a failed test left shut
        set_workers(0);
        wait_until([] {
            _pd_tick();
            int running = 0, unjoined = 0;
            _pd_pool_counts(&running, &unjoined);
            return running == 0 && unjoined == 0;
        }, std::chrono::seconds(60));
        drain_polled_lists();
        _pd_scheduler_reset();
        clear_polled_groups();
        pd_results_cleanup();
        _pd_environment_set(nullptr);
    }
    PolledScheduler(const PolledScheduler&) = delete;
    PolledScheduler& operator=(const PolledScheduler&) = delete;

    static void set_workers(int n) { qn_config_edit().pdThreadCount = n; }
    // The source of script file names (null: the kernel's).
    void set_random(uint64_t (*source)()) {
        environment_.random_u64 = source;
        _pd_environment_set(&environment_);
    }

    // Results as they arrive, gathered across takes.
    struct Result {
        std::string name;
        std::string output;
        int status;
    };
    std::vector<Result> results;
    void gather() {
        auto chain = pd_results_get();
        std::vector<Result> taken;
        for (const pd_results_t* r = chain.get(); r; r = r->next_result.get())
            taken.insert(taken.begin(), {r->name, r->output, r->status});  // chain is newest first
        results.insert(results.end(), taken.begin(), taken.end());
    }
    bool wait_results(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return wait_until([&] {
            gather();
            return results.size() >= n;
        }, timeout);
    }
    const Result* find(const std::string& name) const {
        for (const Result& r : results)
            if (r.name == name) return &r;
        return nullptr;
    }

    TempDir dir{"varnik-test-polled"};
    std::string path(const std::string& file) const { return dir.path.string() + "/" + file; }
    bool exists(const std::string& file) const { return std::filesystem::exists(path(file)); }
    void touch(const std::string& file) const { std::ofstream(path(file)) << ""; }
    std::string script_dir_;

private:
    pd_environment_t environment_;
};

inline void configure(std::string doc) { pd_config_process(doc.data()); }

}  // namespace varnik_test
