// Polled data: the results store where script workers and the JMX thread leave their
// results until the collection thread takes the complete groups; the collector loop
// empties it before a new polled-data configuration.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// One result; a chain owns the results after it (freed without recursion).
struct pd_results_t {
    pd_results_t() = default;
    ~pd_results_t();
    pd_results_t(const pd_results_t&) = delete;
    pd_results_t& operator=(const pd_results_t&) = delete;

    std::unique_ptr<pd_results_t> next_result;
    std::string name;
    std::optional<std::string> vm_name;  // JMX results only
    int32_t pid = 0;                     // the Java process; 0 for scripts
    uint64_t groupid = 0;                // 0: no group
    std::string output;
    int32_t status = 0;
    timeval start_time{};
    bool is_jmx = false;
};

extern std::mutex g_pd_results_mutex;

// 1 when stored; 0 for a missing name, output or time, or no memory.
int pd_results_process(const char* name, uint64_t groupid, const char* output, int32_t status,
                       const timeval* start_time, int32_t pid, const char* vm_name, bool is_jmx);
// Every complete group's results as one chain, owned by the caller; none when nothing is complete.
std::unique_ptr<pd_results_t> pd_results_get();
void pd_results_free(std::unique_ptr<pd_results_t> chain);
void pd_results_cleanup();

// The command-group table of the polled-data configuration: how many commands a group has.
// Stand-in until the polled-data configuration lands: the table is filled with
// pd_cmd_group_standin_set instead of pd_config_process.
int32_t pd_cmd_group_count_get(uint64_t groupid);
void pd_cmd_group_standin_set(uint64_t groupid, int32_t member_count);
void pd_cmd_group_standin_clear();

// The polled-data configuration and the scheduler.
void pd_config_process(char* text);
void pd_stop();
void pd_start();
