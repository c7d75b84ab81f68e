// Log monitoring: the log configuration and the threads that follow its sources.
// The collector loop starts them, and stops and restarts them on a new configuration.
#pragma once

#include <memory>

struct log_data;

void start_log_threads(const char* log_config_file);
void stop_log_threads();

// The owner of what the log monitor allocates: the table of log sources, the
// log threads and the upload-file operations. The settings record is copied
// whole on every change (qn_config_update), so its log_sources, log_threads
// and upload_file_ops only point into this holder and a record copy never
// owns or frees them. One holder per process, on the main thread; it replaces
// its contents only while no log thread runs (between stop_log_threads and
// start_log_threads).
struct log_monitor_holder {
    std::shared_ptr<log_data> sources;       // log_source_count entries
    std::shared_ptr<void> threads;
    std::shared_ptr<void> upload_file_ops;
};
log_monitor_holder& qn_log_monitor_holder();
