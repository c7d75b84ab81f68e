// The polling directory watcher and the file notification of the log file
// thread: watched directories and the matching files found in them, with the
// stat data last seen; each poll reports vanished paths and new names. Used
// only by the log file thread, whose callbacks run inside its own poll.
#pragma once

struct log_data;

// Events handed to a poll callback.
enum WatchEvent : int { WATCH_EVENT_CREATED = 1, WATCH_EVENT_REMOVED = 2 };

using WatchCallback = void (*)(const char* path, int event, int watch_id);
using NotifyCallback = bool (*)(log_data* source, const char* name);

// The watcher proper, on paths and watch ids.
int qn_add_watch(const char* path, log_data* source);
int qn_rm_watch(int watch_id);
void qn_poll_dirs(WatchCallback callback);

namespace agent_utils {
// Ties the watcher to the log sources (the leading ints are not used here).
int qn_os_notify_init(NotifyCallback created, NotifyCallback removed);
int qn_os_notify_add(int unused, log_data* source, unsigned int mask);
int qn_os_notify_rm(int unused, log_data* source);
int qn_os_notify_poll(int unused);
}  // namespace agent_utils

void event_cb(const char* path, int event, int watch_id);

// Tests only: forgets every watch, as a fresh process would have none.
void qn_scan_dir_reset();
