// Start-up, shut-down and signals of the agent, and the collector loop.
// varnikd.cpp calls varnikd_main; the loop calls _process_pending_signals.
#pragma once

int varnikd_main(int argc, char** argv);

extern int g_debug;
extern int g_upload_app_config_init;
extern char* g_polled_config_text;
extern unsigned char g_server_requests[11];

// System-wide preload of the interception library.
void _unpreload_intercept_library();
// Ends the process without running static destructors.
[[noreturn]] void qn_agent_exit(int status);

// Pieces of the collector loop's iteration.
// Removes every pending upload entry; a new system file follows when any went.
void qn_collector_purge_uploads();
// After a failed or empty pass: oldest entries go until the space limit
// holds, then entries older than DiskSpaceTime hours.
void qn_collector_prune_data_dir();
// Sends the file named by g_requested_file_path, or the reason it cannot.
void qn_collector_serve_file_request();
