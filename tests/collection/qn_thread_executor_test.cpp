#include "collection/qn_thread_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "collection/qn_data_collector_thread.h"
#include "daemon/qn_config.h"
#include "daemon/qn_data_collection.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_time_util.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What one instance made by the test factory does.
enum class Act { Run, ThrowRuntime, ThrowInConstructor, ThrowLogic, SleepLong, SleepToNextTick };

// Shared between the test and the worker thread.
struct Probe {
    std::mutex m;
    std::condition_variable cv;
    int attempts = 0;   // instantiate() calls
    int destroyed = 0;  // instances destroyed
    int runs = 0;       // run_once() calls of every instance
    int runs_of_last = 0;
    bool long_sleep_entered = false;
    bool long_sleep_done = false;
    bool worker_exited = false;

    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return pred(*this); });
    }
    template <class Change>
    void update(Change change) {
        {
            std::lock_guard lock(m);
            change(*this);
        }
        cv.notify_all();
    }
};

// Tells the probe when the worker thread itself ends, so a test can tell a routine
// that gave up from one still running.
struct ExitNotice {
    Probe* probe = nullptr;
    ~ExitNotice() {
        if (probe) probe->update([](Probe& p) { p.worker_exited = true; });
    }
};
thread_local ExitNotice t_exit_notice;

class ScriptedThread : public Thread {
public:
    ScriptedThread(Probe& p, Act a) : probe(p), act(a) {
        if (act == Act::ThrowInConstructor) throw std::runtime_error("no instance");
    }
    ~ScriptedThread() override {
        probe.update([](Probe& p) { ++p.destroyed; });
    }
    void run_once() override {
        probe.update([](Probe& p) {
            ++p.runs;
            ++p.runs_of_last;
        });
        switch (act) {
        case Act::ThrowRuntime: throw std::range_error("bad iteration");
        case Act::ThrowLogic: throw std::logic_error("not a runtime error");
        case Act::SleepLong:
            probe.update([](Probe& p) { p.long_sleep_entered = true; });
            qn_sleep_ms(300);
            probe.update([](Probe& p) { p.long_sleep_done = true; });
            break;
        case Act::SleepToNextTick:  // the collection cycle's sleep towards a tick a minute away
            probe.update([](Probe& p) { p.long_sleep_entered = true; });
            CycleClock().sleep_until_ms(qni_time_monotonic_ms() + 60000);
            probe.update([](Probe& p) { p.long_sleep_done = true; });
            break;
        default: qn_sleep_ms(2); break;
        }
    }

private:
    Probe& probe;
    Act act;
};

// Instance n does plan[n]; instances beyond the plan run normally.
class ScriptedFactory : public ThreadFactory {
public:
    ScriptedFactory(Probe& p, std::vector<Act> plan) : probe(p), plan(std::move(plan)) {}
    std::unique_ptr<Thread> instantiate() override {
        t_exit_notice.probe = &probe;
        int n = 0;
        probe.update([&n](Probe& p) {
            n = p.attempts++;
            p.runs_of_last = 0;
        });
        Act act = n < static_cast<int>(plan.size()) ? plan[n] : Act::Run;
        return std::make_unique<ScriptedThread>(probe, act);
    }

private:
    Probe& probe;
    std::vector<Act> plan;
};

struct BudgetCase {
    const char* what;
    std::vector<Act> plan;
    int attempts;
    bool ends_by_itself;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.what; }

class ExecutorBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ExecutorBudget, FreshInstanceAfterRuntimeErrorsUntilTheThird) {
    const BudgetCase& c = GetParam();
    Probe probe;
    ThreadExecutor executor(std::make_unique<ScriptedFactory>(probe, c.plan));
    executor.start();
    if (c.ends_by_itself) {
        ASSERT_TRUE(probe.wait([](Probe& p) { return p.worker_exited; }));
        std::lock_guard lock(probe.m);
        EXPECT_EQ(probe.attempts, c.attempts);
        EXPECT_EQ(probe.runs, static_cast<int>(std::count(c.plan.begin(), c.plan.end(), Act::ThrowRuntime)));
        EXPECT_EQ(probe.destroyed, probe.attempts - (c.plan.back() == Act::ThrowInConstructor ? 1 : 0));
    } else {
        ASSERT_TRUE(probe.wait([&](Probe& p) { return p.attempts == c.attempts && p.runs_of_last >= 2; }));
    }
    executor.stop();
    {
        std::lock_guard lock(probe.m);
        EXPECT_EQ(probe.attempts, c.attempts);
        EXPECT_EQ(probe.worker_exited, true);
    }
    // A new start after the stop has a full budget and a new instance.
    executor.start();
    ASSERT_TRUE(probe.wait([&](Probe& p) { return p.attempts == c.attempts + 1 && p.runs_of_last >= 1; }));
    executor.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutorBudget,
    ::testing::Values(BudgetCase{"OneError", {Act::ThrowRuntime}, 2, false},
                      BudgetCase{"TwoErrors", {Act::ThrowRuntime, Act::ThrowRuntime}, 3, false},
                      BudgetCase{"ThreeErrors", {Act::ThrowRuntime, Act::ThrowRuntime, Act::ThrowRuntime}, 3, true},
                      BudgetCase{"ConstructorError", {Act::ThrowInConstructor}, 1, true},
                      BudgetCase{"ConstructorErrorOnReplacement", {Act::ThrowRuntime, Act::ThrowInConstructor}, 2, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Executor, StopWaitsForTheRunningIterationAndDestroysTheInstance) {
    Probe probe;
    ThreadExecutor executor(std::make_unique<ScriptedFactory>(probe, std::vector<Act>{Act::SleepLong}));
    executor.start();
    ASSERT_TRUE(probe.wait([](Probe& p) { return p.long_sleep_entered; }));
    executor.stop();
    std::lock_guard lock(probe.m);
    EXPECT_TRUE(probe.long_sleep_done);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.destroyed, 1);
    EXPECT_TRUE(probe.worker_exited);
}

// A stop wakes the sleep between two ticks at once, however far the next tick is.
TEST(Executor, StopWakesTheSleepBetweenTicks) {
    Probe probe;
    ThreadExecutor executor(std::make_unique<ScriptedFactory>(probe, std::vector<Act>{Act::SleepToNextTick}));
    executor.start();
    ASSERT_TRUE(probe.wait([](Probe& p) { return p.long_sleep_entered; }));
    const auto start = std::chrono::steady_clock::now();
    executor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the sleep was 60 s
    std::lock_guard lock(probe.m);
    EXPECT_TRUE(probe.long_sleep_done);
    EXPECT_EQ(probe.destroyed, 1);
}

// Outside an executor's worker the same sleep is a plain one, to the very ms.
TEST(Executor, SleepOutsideAWorkerIsPlain) {
    const uint64_t until = qni_time_monotonic_ms() + 50;
    qn_executor_sleep_until_ms(until);
    EXPECT_GE(qni_time_monotonic_ms(), until);
}

TEST(Executor, SecondStartIsNoOpAndIdleStopReturns) {
    Probe probe;
    ThreadExecutor executor(std::make_unique<ScriptedFactory>(probe, std::vector<Act>{}));
    executor.stop();
    executor.start();
    executor.start();
    ASSERT_TRUE(probe.wait([](Probe& p) { return p.runs >= 2; }));
    executor.stop();
    executor.stop();
    std::lock_guard lock(probe.m);
    EXPECT_EQ(probe.attempts, 1);
    EXPECT_EQ(probe.destroyed, 1);
}

TEST(Executor, NoFactoryStartsNothing) {
    ThreadExecutor executor(nullptr);
    executor.start();
    executor.stop();
    // A stop that found a worker would have asked the executor to stop; this
    // one found none, so a sleep that is already due still says it ran out.
    EXPECT_TRUE(executor.sleep_until_stopped(0));
}

TEST(ExecutorDeathTest, ExceptionOutsideRuntimeFamilyEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Probe probe;
            ThreadExecutor executor(std::make_unique<ScriptedFactory>(probe, std::vector<Act>{Act::ThrowLogic}));
            executor.start();
            for (;;) qn_sleep_ms(1000);
        },
        ::testing::KilledBySignal(SIGABRT), "logic_error");
}

size_t entries_in(const std::string& dir) {
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
}

// The global executor runs the agent's own collection thread: each start writes
// data directories into DataDir, and after each stop nothing more is written.
TEST(Executor, GlobalExecutorRunsTheCollectionThread) {
    varnik_test::TempDir data;
    ASSERT_FALSE(data.path.empty());
    const collect_config saved = *qn_config.snapshot();
    qn_config_update([&](collect_config& c) {
        snprintf(c.DataDir, sizeof c.DataDir, "%s", data.path.c_str());
        c.CollectPeriod = 100;  // short periods, so ticks come at once
        c.NIPDPeriod = 30;
        c.SummaryPeriod = 0;
        c.DiskSpacePruneOld = true;
        c.jvl_output = {};
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const unsigned before = g_new_upload_files.load();
        g_thread_executor.start();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (g_new_upload_files.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        g_thread_executor.stop();
        const unsigned stopped = g_new_upload_files.load();
        EXPECT_GT(stopped, before) << "no data directory was published";
        const size_t entries = entries_in(data.path);
        std::this_thread::sleep_for(300ms);  // three collect periods
        EXPECT_EQ(g_new_upload_files.load(), stopped) << "the thread ran on after stop()";
        EXPECT_EQ(entries_in(data.path), entries);
    }
    qn_config_publish(std::make_unique<collect_config>(saved));
}

}  // namespace
