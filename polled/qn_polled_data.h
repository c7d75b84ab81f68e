// Polled data: the configuration that turns the platform's document into script
// and JMX command lists, the scheduler and workers that run the scripts, and the
// results store where workers and the JMX thread leave their results until the
// collection thread takes the complete groups. Start-up, the collector loop and
// the reload signal call the configuration; the collector loop starts the scheduler.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/ccronexpr.h"
#include "foundation/qn_exchange.h"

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

// ---- The polled-data configuration (main thread) ----------------------------

// One configured command. A record sits in exactly one list at a time: the
// list being built, the scheduler's list, the work queue, a worker's hands or
// the hand-back stack. Texts are empty when the member was absent.
struct _pd_cmds_t {
    _pd_cmds_t* sched_next = nullptr;
    _pd_cmds_t* sched_prev = nullptr;
    _pd_cmds_t* group_next = nullptr;  // the next command of the group while its list is built
    int32_t generation = 0;
    uint64_t next_run_ms = 0;          // monotonic
    uint64_t interval_s = 0;           // 0 for a cron schedule or a command that runs once
    std::string cron_text;
    cron_expr cron_schedule{};
    uint64_t run_count = 0;
    uint64_t groupid = 0;
    std::string name, shell, event, script, url, username, group;
    std::string jmx_process, jmx_object, jmx_attribute, jmx_subattribute, warnthreshold, critthreshold;
    bool through_su = false;  // the line was wrapped to run as the user through su
};

enum QN_SUPER_TYPE { QN_SUPER_RUNUSER = 0, QN_SUPER_SUDO = 1, QN_SUPER_SU = 2, QN_SUPER_NONE = 3 };

// The script list for the scheduler and the JMX list for the JMX thread. An
// empty list is posted as one record without a name.
extern msg_exchange_slot pdr_xchange;
extern msg_exchange_slot jmx_xchange;

// Parses the configuration (or the test configuration's file) and posts both lists.
void pd_config_process(char* text);
// The script body at url (https only), fetched with the HTTPS client and
// verified as RequireWebCert asks; none for an empty body, 304 or a failure.
std::optional<std::string> _qn_download_script(const char* url);
// JMX thread: adopts a newly posted JMX list; the current list, NULL when empty.
_pd_cmds_t* pd_config_jmx_get();
// Commands of the group in the newest configuration; 0 (logged) when unknown.
// Safe from any thread: the table is rebuilt aside and swapped in.
int32_t pd_cmd_group_count_get(uint64_t groupid);
void _pd_config_cleanup_cmds(_pd_cmds_t* list);
// Rewrites the command to run as its user when the agent runs as root; false
// when the line cannot be built (the command must then be dropped).
bool _pd_config_process_super(_pd_cmds_t* cmd, QN_SUPER_TYPE type);

// ---- The scheduler and its workers ------------------------------------------

void pd_start();
void pd_stop();

// The clocks and the script directory the scheduler and workers use; tests
// put their own in. wall_ms is milliseconds since 1970.
struct pd_environment_t {
    uint64_t (*monotonic_ms)();
    uint64_t (*wall_ms)();
    const char* script_dir;  // where script files are written, "/tmp"
    uint64_t (*random_u64)() = nullptr;  // names of script files; null: the kernel's random source
};

// Scripts and daemons the agent starts create files with this mask, not with
// the agent's own.
inline constexpr mode_t kStartedProgramUmask = 022;
// NULL restores the real clocks and /tmp.
void _pd_environment_set(const pd_environment_t* environment);
// One scheduler tick (pool, new list, handed-back commands, due commands), as
// _pd_loop runs it after each second.
void _pd_tick();
// Workers running and replaced workers not yet joined.
void _pd_pool_counts(int* running, int* unjoined);
// Frees the scheduler's list, the queue and the hand-back stack; only with no worker left.
void _pd_scheduler_reset();
