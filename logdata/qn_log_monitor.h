// Log monitoring: the log configuration varnik_log.conf, the table of log
// sources it gives, and the threads that follow them (one file thread, one
// syslog or details thread per source). The collector loop starts them at
// set-up and restarts them on every new log configuration; the log threads and
// the directory watcher use the table, the stop flag, the filter and the schedule.
#pragma once

#include <pthread.h>
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct cron_expr;
struct _LogUploadFile;

enum Log_Type : int32_t {
    LOG_TYPE_EVENTLOG = 0,
    LOG_TYPE_SYSLOG = 1,
    LOG_TYPE_FILE = 2,
    LOG_TYPE_EVENT_DETAILS = 50,
    LOG_TYPE_SQL_DETAILS = 51,
    LOG_TYPE_URL_DETAILS = 52,
};

// One log source, or one file watched for a directory or pattern source (a
// child entry, owned by its source's list). A plain record: created zeroed,
// its children and compiled filter released by free_log_data_children and
// release_log_filter.
struct log_data {
    int32_t id;
    int32_t type;       // Log_Type
    int32_t limit;      // events per upload file; below 1: no limit
    int32_t watch_id;   // 0: no watch
    uint64_t line_no;   // next line to read, from 1
    int64_t read_offset;
    uint64_t inode;
    log_data* children;
    log_data* next_sibling;
    char source[260];
    char filter[7168];  // "." for none
    int32_t has_filter;
    regex_t filter_regex;
};

// The seven operations of the selected upload-file format.
struct upload_file_ops_t {
    _LogUploadFile* (*create)(int source_id);
    int (*set_log)(_LogUploadFile* file, int source_id);
    int (*set_name)(_LogUploadFile* file, const char* name);
    int (*add_event)(_LogUploadFile* file, const char* text, int length);
    void (*publish)(_LogUploadFile** place);
    void (*destroy)(_LogUploadFile** place);
    int (*out_of_space)(_LogUploadFile* file, int limit, int length);
};

// What the log monitor owns between start_log_threads and stop_log_threads.
// Kept apart from the settings record: copies of that record must never share
// the sources, their threads or the operations. Written only on the main
// thread while no log thread runs; the log threads read it without a lock.
struct log_monitor_state {
    int log_output_format = 0;
    upload_file_ops_t upload_file_ops{};
    std::vector<log_data> log_sources;  // configured sources, then the test sources
    int log_thread_count = 0;           // syslog and details sources
    bool log_has_file_source = false;
    std::vector<pthread_t> log_threads;  // slot 0: the file thread; 0 = empty
    int log_source_count() const { return static_cast<int>(log_sources.size()); }
};
log_monitor_state& qn_log_monitor();

void start_log_threads(const char* log_config_file);
void stop_log_threads();

bool qn_log_should_thread_stop();
// The log threads' one way to wait: up to ms for fd (-1: none) to become
// readable, ending at once when stop_log_threads is called. 1: fd readable;
// 0: the time passed or the threads are stopped; -1: the wait failed (errno).
int qn_log_thread_wait(int fd, uint64_t ms);
int filter_allows_contents(const log_data* source, const char* text);
int parse_filter(regex_t* regex, const char* pattern);
// Schedule of second 0 (at_start) or second 59 of every minute; the text is the caller's (free()).
char* qn_log_cron_interval_calc(int period_s, cron_expr** out, int at_start);

// Tests only: replaces the schedule text of both log threads (e.g. "* * * * * *").
extern const char* g_log_schedule_override;

// Steps of start_log_threads, apart for tests: loading builds the table
// (configuration, filters, test sources) without starting a thread.
char* get_log_config_contents(const char* path, size_t* length);
int get_log_config_info_json(const char* text, size_t length);
int get_log_config_info_protobuf(const char* text, size_t length);
int add_log_config_for_test_source(int type);
void qn_log_monitor_load(const char* log_config_file);
// Releases the child entries of a source and their filters.
void free_log_data_children(log_data* source);
void release_log_filter(log_data* entry);
