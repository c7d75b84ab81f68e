// Stand-in until polled_process_manager_lin lands: no process is followed.
#include "collection/polled_process_manager_lin.h"

void PolledProcessManager::add_new_pids(ProcTree& /*tree*/, uint64_t /*now*/) {}
void PolledProcessManager::update_all(ProcTree& /*tree*/) {}
void PolledProcessManager::report_all(_jsonOutFile* /*out*/, bool /*json*/) {}

bool qn_process_get_info(ProcessSnapshot& /*snapshot*/) { return false; }
