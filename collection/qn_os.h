// Probes of the operating system: processors, clock, the system file and the
// status of single processes. Called by start-up, the collection thread and
// the command line.
#pragma once

#include <cstdint>

struct proc_stat {
    int32_t pid;
    char name[256];
};

namespace agent_utils {
int qn_os_get_proc_stat(int pid, proc_stat* stat);
int qn_os_get_proc_cmdline(int pid, char* buffer, int len);
int qn_os_attach_all_procs();
void qn_os_test();
void qn_os_check_tsc_value();
int64_t qn_os_get_clockfreq();
}  // namespace agent_utils
