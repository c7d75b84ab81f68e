#include "collection/qn_thread_executor.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>

#include "collection/qn_data_collector_thread.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_time_lin.h"

namespace {

constexpr int kExceptionBudget = 3;
// The executor whose worker runs on this thread, for its sleeps.
thread_local ThreadExecutor* t_executor = nullptr;

// Storage that is built before main and whose destructor does nothing, so exit()
// from the main thread never joins or frees an executor whose worker still runs.
union ExecutorStorage {
    ExecutorStorage() : executor(std::make_unique<DataCollectorThreadFactory>()) {}
    ~ExecutorStorage() {}
    ThreadExecutor executor;
};

ExecutorStorage g_executor_storage;

}  // namespace

ThreadExecutor& g_thread_executor = g_executor_storage.executor;

std::unique_ptr<Thread> DataCollectorThreadFactory::instantiate() {
    return std::make_unique<DataCollectorThread>();
}

ThreadExecutor::ThreadExecutor(std::unique_ptr<ThreadFactory> f) : factory(std::move(f)) {}

ThreadExecutor::~ThreadExecutor() { stop(); }

void ThreadExecutor::start() {
    if (!factory || worker.joinable()) return;
    dead.store(false);
    stop_requested.store(false);
    worker = std::thread(&ThreadExecutor::_execute, this);
}

void ThreadExecutor::stop() {
    if (!worker.joinable()) return;
    {
        // Under the lock, so a worker about to sleep cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(wake_mutex);
        stop_requested.store(true);
    }
    wake.notify_all();
    worker.join();
}

bool ThreadExecutor::sleep_until_stopped(uint64_t monotonic_ms) {
    // In steps of an hour at most, so no deadline overflows the clock; the
    // agent's own clock decides when the time has come.
    constexpr uint64_t kStepMs = 3600 * 1000;
    std::unique_lock<std::mutex> lock(wake_mutex);
    for (;;) {
        if (stop_requested.load()) return false;
        const uint64_t now = qni_time_monotonic_ms();
        if (now >= monotonic_ms) return true;
        wake.wait_for(lock, std::chrono::milliseconds(std::min(monotonic_ms - now, kStepMs)));
    }
}

void qn_executor_sleep_until_ms(uint64_t monotonic_ms) {
    if (t_executor)
        t_executor->sleep_until_stopped(monotonic_ms);
    else
        qn_sleep_until_monotonic_ms(monotonic_ms);
}

// Only the runtime-error family is caught; anything else is a programming fault
// and ends the process through std::terminate.
void ThreadExecutor::_execute() {
    t_executor = this;
    int budget = kExceptionBudget;
    for (;;) {
        std::unique_ptr<Thread> instance;
        try {
            instance = factory->instantiate();
        } catch (const std::runtime_error& e) {
            dead.store(true);
            qn_log(2, 0, "Exception Occurred (Thread Initialization) : %s", e.what());
            return;
        }
        if (!instance) {
            dead.store(true);
            return;
        }
        try {
            while (!stop_requested.load()) instance->run_once();
            return;  // the instance's destructor does its clean-up
        } catch (const std::runtime_error& e) {
            qn_log(2, 0, "Exception Occurred : %s", e.what());
        }
        instance.reset();
        if (--budget == 0) {
            qn_log(2, 0, "Thread killed due to too many exceptions");
            dead.store(true);
            return;
        }
    }
}

ScopedTimer::ScopedTimer(const char* n) : start_ms(qn_log_level_get() > 3 ? qni_time_monotonic_ms() : 0), name(n) {}

ScopedTimer::~ScopedTimer() {
    if (qn_log_level_get() <= 3) return;
    qn_log(4, 0, "Timed [%s] [%llu] ms", name, static_cast<unsigned long long>(qni_time_monotonic_ms() - start_ms));
}
