// Non-intercepted processes: the processes of /proc that the interception library
// does not report, followed from tick to tick by the collection thread and
// reported with every data directory; qn_process_get_info refreshes a snapshot.
#pragma once

#include <cstdint>
#include <list>

#include "collection/snapshots.h"
#include "collection/task_manager_lin.h"
#include "exchange/PolledSocketManager.h"

class ProcTree;
struct _jsonOutFile;

class PolledProcessManager {
public:
    // now: wall-clock ms since 1601, taken before the tree was brought up to date.
    void add_new_pids(ProcTree& tree, uint64_t now);
    // Refreshes every running snapshot; drops those the library now reports.
    void update_all(ProcTree& tree);
    // json: objects when set, else rows. Ended processes go after their report.
    void report_all(_jsonOutFile* out, bool json);

    // In discovery order; the summaries read it and drop what no longer runs.
    std::list<ProcessSnapshot>& processes() { return processes_; }
    TaskManager& tasks() { return tasks_; }

private:
    bool discover(ProcTree& tree, uint32_t pid, uint64_t now);
    void fill_new(ProcessSnapshot& s, uint32_t pid);

    std::list<ProcessSnapshot> processes_;
    TaskManager tasks_;
    PolledSocketManager sockets_;
};

// True only when a polled process's id was found reused.
bool qn_process_get_info(ProcessSnapshot& snapshot);
