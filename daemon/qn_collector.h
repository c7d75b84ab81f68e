// Start-up, shut-down and signals of the agent, the pidfile, and the collector
// loop. varnikd.cpp calls varnikd_main; the loop and the collector-ID wait call
// _process_pending_signals; the command line calls qn_print_version.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/types.h>

#include "daemon/qn_config.h"

int varnikd_main(int argc, char** argv);

extern int g_debug;
// One flag per signal number, real-time signals included; 1 while it waits.
extern std::atomic<int> g_pending_signals[_NSIG];
extern int g_upload_app_config_init;
extern char* g_polled_config_text;
// The requests that the platform's answers raise, by their index in
// g_server_requests. Index 0 is never set.
enum ServerRequest : int {
    kRequestSystemFile = 1,
    kRequestAgentConfig = 2,
    kRequestAgentUpdate = 3,
    kRequestPolledConfig = 4,
    kRequestLogConfig = 5,
    kRequestFile = 6,         // the file that the platform names
    kRequestFileToo = 7,      // same as kRequestFile
    kRequestPluginsDir = 8,
    kRequestDiagnostic = 9,
    kRequestPurgeUploads = 10,
    kServerRequestCount = 11,
};
extern unsigned char g_server_requests[kServerRequestCount];

// Run-time state of the collector loop and its upload pass, on the main
// thread only. It lives here rather than in the settings record, which other
// threads read and which is never written once published.
struct CollectorLoopState {
    // Gates in monotonic seconds, 0 = no wait: the whole pass, data entries,
    // log entries.
    uint64_t upload_next = 0;
    uint64_t upload_next_data = 0;
    uint64_t upload_next_logs = 0;
    // The platform's "set_data_keep"; it stands for the settings' DataKeep
    // until the next settings load.
    std::optional<int32_t> data_keep;
    // The JMX port record last handed to the JMX thread: the loop's own copy,
    // never a pointer into a settings record that may be retired.
    port_thread_info_type jmx_port{};
};
extern CollectorLoopState g_collector_loop_state;
// The number of delivered entries to keep: the platform's, else the settings'.
int32_t qn_data_keep_in_force();

void register_for_signals();
void signal_handler(int sig);
void _process_pending_signals();
// A shut-down signal (SIGINT, SIGTERM, SIGUSR1) waits to be acted on: long work
// (a transfer, a prune, a sleep) stops early so that it is acted on at once.
bool qn_shutdown_pending();
// Turns readable when a shut-down signal comes: a wait polls it beside its own
// descriptors to end at once. -1 when it could not be made.
int qn_shutdown_wake_fd();
// After the wake descriptor turned readable: empties it and says whether a
// shut-down is pending (a byte left by a signal already served is dropped).
bool qn_shutdown_woke();
// Sleeps ms, or until a shut-down signal comes, whichever is first.
void qn_sleep_unless_shutdown(uint64_t ms);

void _pidfile_name(std::string& out, const std::string& piddir);
int _pidfile_check(const std::string& piddir);
bool _pidfile_create(const std::string& piddir);
void _pidfile_delete(const std::string& piddir);
bool _check_tenant_id();
bool is_user_in_group(const char* group);

// Ends the process without running static destructors: threads that nobody
// stops (log, polled data) may still read the globals while it ends.
[[noreturn]] void qn_agent_exit(int status);

namespace agent_utils {
void qn_print_version(FILE* stream);
}

// Self-upgrade and plugins directory.
void _do_collector_update();
void update_plugins_dir();
bool reload_plugins_dir();
// System-wide preload of the interception library.
void _preload_intercept_library();
void _unpreload_intercept_library();
// The main thread's endless loop.
[[noreturn]] void _collector_loop();

// The loop one step at a time: its three timers, in monotonic seconds.
struct CollectorLoopTimers {
    uint64_t next_alive;
    uint64_t next_hostname;
    uint64_t next_time;
    uint64_t next_prune = 0;  // the first iteration prunes
};
// Sets the timers and starts the other threads of the agent.
CollectorLoopTimers qn_collector_loop_start();
void qn_collector_loop_iteration(CollectorLoopTimers& timers);

// Pieces of the iteration.
// Removes every pending upload entry; a new system file follows when any went.
void qn_collector_purge_uploads();
// Every few seconds with DiskSpacePruneOld, whatever the uploads do: oldest
// entries go until the space limit holds, then entries older than DiskSpaceTime
// hours. Pending signals are handled between removals.
void qn_collector_prune_data_dir();
// Sends the file named by g_requested_file_path, or the reason it cannot.
void qn_collector_serve_file_request();

// The system file's "distro" member, from the first of /etc/os-release
// (PRETTY_NAME), /etc/redhat-release (first line) and /etc/lsb-release
// (DISTRIB_DESCRIPTION) that gives one, else the default text.
struct _jsonOutFile;
_jsonOutFile* qn_send_distro(_jsonOutFile* jout, const char* default_text);
// 1 when "distro" was written from the first line of path holding tag.
int qn_output_file_tag(_jsonOutFile* jout, const char* path, const char* tag);
// 1 when "distro" was written from the file's first line.
int qn_output_file(_jsonOutFile* jout, const char* path = "/etc/redhat-release");
