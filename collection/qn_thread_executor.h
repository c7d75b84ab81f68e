// Runs the collection thread: a Thread object made by a factory, whose run_once()
// is called over and over on one worker thread, replaced after runtime errors.
// The collector loop and shut-down start and stop g_thread_executor; ScopedTimer times blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class Thread {
public:
    virtual ~Thread() = default;
    virtual void run_once() = 0;
};

class ThreadFactory {
public:
    virtual ~ThreadFactory() = default;
    virtual std::unique_ptr<Thread> instantiate() = 0;
};

class DataCollectorThreadFactory : public ThreadFactory {
public:
    std::unique_ptr<Thread> instantiate() override;
};

class ThreadExecutor {
public:
    explicit ThreadExecutor(std::unique_ptr<ThreadFactory> factory);
    ~ThreadExecutor();
    ThreadExecutor(const ThreadExecutor&) = delete;
    ThreadExecutor& operator=(const ThreadExecutor&) = delete;

    // Main thread only; never concurrently with each other.
    void start();
    // Wakes a worker that sleeps in qn_executor_sleep_until_ms, then joins it.
    void stop();
    // Sleeps until the monotonic ms (qni_time_monotonic_ms) unless stop() is called; false when it was.
    bool sleep_until_stopped(uint64_t monotonic_ms);

private:
    void _execute();

    std::unique_ptr<ThreadFactory> factory;
    std::thread worker;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> dead{false};
    std::mutex wake_mutex;
    std::condition_variable wake;
};

// The sleep between two ticks of a worker, to a monotonic ms: on an executor's
// thread it ends at once when that executor is stopped; on any other thread it
// is qn_sleep_until_monotonic_ms.
void qn_executor_sleep_until_ms(uint64_t monotonic_ms);

// Built before main and never destroyed: the process ends with exit() while the
// collection thread may still run, so no static destructor may join or free it.
extern ThreadExecutor& g_thread_executor;

// Logs at level 4 how long the enclosing block took, when the log threshold is above 3.
class ScopedTimer {
public:
    explicit ScopedTimer(const char* name);
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    uint64_t start_ms;
    const char* name;
};
