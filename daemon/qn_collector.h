// Start-up, shut-down and signals of the agent, the pidfile, and the collector
// loop. varnikd.cpp calls varnikd_main; the loop and the collector-ID wait call
// _process_pending_signals; the command line calls qn_print_version.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/types.h>

int varnikd_main(int argc, char** argv);

extern int g_debug;
// One flag per signal number, real-time signals included; 1 while it waits.
extern std::atomic<int> g_pending_signals[_NSIG];
extern int g_upload_app_config_init;
extern char* g_polled_config_text;
extern unsigned char g_server_requests[11];

void register_for_signals();
void signal_handler(int sig);
void _process_pending_signals();

void _pidfile_name(std::string& out, const std::string& piddir);
int _pidfile_check(const std::string& piddir);
bool _pidfile_create(const std::string& piddir);
void _pidfile_delete(const std::string& piddir);
bool _check_tenant_id();
bool is_user_in_group(const char* group);

// Attaches to every process from a thread of its own (nothing starts it).
void create_thread_to_inject_everything();

// Ends the process without running static destructors: threads that nobody
// stops (log, polled data) may still read the globals while it ends.
[[noreturn]] void qn_agent_exit(int status);

namespace agent_utils {
void qn_print_version(FILE* stream);
}

// Collector API requests.
int _do_config(int kind, std::string front, std::string id, std::string tenant);
long _do_collector(std::string front, std::string id, std::string tenant);
void _post_time(std::string front, std::string id, std::string tenant, std::string host_name);
// Self-upgrade and plugins directory.
void _do_collector_update();
void update_plugins_dir();
// System-wide preload of the interception library.
void _preload_intercept_library();
void _unpreload_intercept_library();
// The main thread's endless loop.
[[noreturn]] void _collector_loop();
