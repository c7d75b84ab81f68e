// File records of the shared segment and the file monitor: the harvest turns
// FNAMES slots into file snapshots; the settings load posts the monitor pattern.
#pragma once

// Posts the file-monitor pattern (NULL for none) to the collection thread.
void qn_monitor_config(const char* pattern);
// Collection thread, before the process reports of a data directory: adopts the
// newest posted pattern, if any.
void qn_monitor_output_start();
