// Non-intercepted processes: the processes of /proc that the interception library
// does not report, followed from tick to tick by the collection thread and
// reported with every data directory; qn_process_get_info refreshes a snapshot.
#pragma once

#include <cstdint>

class ProcTree;
class ProcessSnapshot;
struct _jsonOutFile;

class PolledProcessManager {
public:
    // now: wall-clock ms since 1601, taken before the tree was brought up to date.
    void add_new_pids(ProcTree& tree, uint64_t now);
    void update_all(ProcTree& tree);
    // json: objects when set, else rows.
    void report_all(_jsonOutFile* out, bool json);
};

// True only when a polled process's id was found reused.
bool qn_process_get_info(ProcessSnapshot& snapshot);
