// Stand-in until collection/qn_os lands.
#include "collection/qn_os.h"

#include <cstdio>
#include <cstring>

namespace agent_utils {

// Stand-in until collection/qn_os lands: only the process name is filled.
int qn_os_get_proc_stat(int pid, proc_stat* stat) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char name[256] = {};
    const bool ok = fgets(name, sizeof name, f) != nullptr;
    fclose(f);
    if (!ok) return 0;
    name[strcspn(name, "\n")] = '\0';
    if (stat) {
        stat->pid = pid;
        snprintf(stat->name, sizeof stat->name, "%s", name);
    }
    return 1;
}

// Stand-in until collection/qn_os lands.
int qn_os_get_proc_cmdline(int /*pid*/, char* /*buffer*/, int /*len*/) { return 0; }
// Stand-in until collection/qn_os lands.
int qn_os_attach_all_procs() { return 1; }
// Stand-in until collection/qn_os lands.
void qn_os_test() {}
// Stand-in until collection/qn_os lands.
void qn_os_check_tsc_value() {}
// Stand-in until collection/qn_os lands.
int64_t qn_os_get_clockfreq() { return 0; }

}  // namespace agent_utils
