// The data directory seen from the main thread: the writing gate and disk
// limits every producer asks, the data cache, data keep and system-file
// staging, and the upload pass with the platform's answers. Called by the
// collector loop, start-up, the collection and log threads (gate, counter).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

class HttpRequest;

// Entries published since the last pass; producers add 1 each.
extern std::atomic<unsigned> g_new_upload_files;
// Raised by an answer that set a data or log back-off; the pass lowers it.
extern bool streamer_req_backoff;

// The clocks the loop and the pass read; tests put a fake in place.
struct CollectorClock {
    uint64_t (*monotonic_sec)();
    time_t (*wall_sec)();
    void (*sleep_ms)(uint64_t);
};
extern CollectorClock g_collector_clock;

// What the space limit looks at: free space of the data directory's file
// system and the bytes its tree uses. The prune measures once and subtracts.
struct DiskFigures {
    uint64_t free_kb = 0;
    uint64_t used_bytes = 0;
};

namespace agent_utils {
// False (logged) when the figures cannot be had; that counts as over the limit.
bool qn_measure_disk_space(DiskFigures& figures);
// The space limit on measured figures; the reason is logged when `log` is set.
bool qn_disk_space_within(const DiskFigures& figures, bool log);
bool qn_should_create_data(bool force);
bool qn_avail_disk_space();
bool qn_avail_disk_space_time();
// A download being written to fd may grow: its file system keeps the gate's free-space floor.
bool qn_download_may_grow(int fd);
}  // namespace agent_utils

// Names of dir's entries that pass filter, in byte order; empty (and logged) on failure.
using EntryFilter = bool (*)(const dirent*);
std::vector<std::string> qn_scandir(const char* dir, EntryFilter filter);
// The name begins with "varnik-".
bool _is_upfile(const dirent* entry);
bool qn_upload_file_filter(const dirent* entry);
// The name begins with ".varnik-".
bool _is_dotfile(const dirent* entry);
// Seconds since 1970 of the UTC time an entry name carries; -1 for a name
// without one, such as the republished varnik-0.sys.json.
int64_t qn_upload_entry_time(const std::string& name);

// Data cache, data keep and system files.
void qn_data_cache_init();
void qn_data_cache_unlink_and_rename(const char* dir);
void qn_datafile_cache_datakeep(const char* path);
bool _datakeep_move_file(const char* name, const std::string& keep_dir, bool is_dir);
const char* qn_data_cache_get_sysfile_name();
void qn_sysfile_cache_activate(const char* path);
bool qn_sysfile_cache_expose();
void qn_data_create_system_file(bool activate);
void qn_data_collect_cleanup(const std::string& dir);

// The delay a 503 answer's headers ask for: Retry-After as a plain decimal count
// of seconds up to a day (86400); 0 when absent or anything else.
uint64_t qn_retry_after_seconds(const std::string& headers);

// One upload pass over the data directory: false when an entry was not
// delivered or there was nothing to send.
bool _upload_pass();
bool _curl_upload(const std::string& path, const char* caller_field, const char* caller_value, unsigned remaining);
bool _curl_finish_upload(HttpRequest& request, const char* path, const char* caller_field, const char* caller_value,
                         unsigned remaining);
void upload_app_config_init_file();
const char* _time_unix_str();
