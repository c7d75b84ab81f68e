// The refresh from /proc. The manager of non-intercepted processes joins this
// file when it lands; the refresh is already complete.
#include "collection/polled_process_manager_lin.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "collection/qn_os.h"
#include "collection/snapshots.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_time_lin.h"

namespace {

constexpr int kNameRoom = 1024;

uint64_t page_bytes() {
    static const uint64_t size = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<uint64_t>(v) : 4096u;
    }();
    return size;
}

void refresh_name(ProcessSnapshot& s, int pid) {
    char name[kNameRoom];
    if (!agent_utils::qn_os_get_proc_name(pid, name, sizeof name) || s.Name == name) return;
    s.Name = name;
    if (char* cmdline = agent_utils::qn_os_get_process_cmdline(pid)) {
        s.CommandLine = cmdline;
        std::free(cmdline);
    }
}

}  // namespace

bool qn_process_get_info(ProcessSnapshot& s) {
    // A process whose record shows its exit keeps the record's final figures
    // and exit time, even while its pid lingers as a zombie or was taken again.
    if (!s.Running) return false;
    const int pid = static_cast<int>(static_cast<uint32_t>(s.PID));
    refresh_name(s, pid);

    char state[8], uid_line[64];
    if (!agent_utils::qn_os_get_proc_state(pid, state, uid_line)) {
        s.Running = false;
        if (s.ExitTime == 0) s.ExitTime = qn_time_since_win_epoch_100ns();
        return false;
    }
    s.ExitTime = 0;
    proc_stat st{};
    if (!agent_utils::qn_os_get_proc_stat(pid, &st)) return false;

    if (agent_utils::qn_os_get_proc_starttime(pid, &st) * 10 != s.CreateTime) {
        qn_log(4, 0, "pid reused, %u, %s", static_cast<unsigned>(pid), s.Name.c_str());
        if (s.LibVer == 0) {  // a polled process: its id now names another one
            s.Running = false;
            s.ExitTime = qn_time_since_win_epoch_100ns();
            return true;
        }
    }
    s.PPID = static_cast<uint64_t>(st.ppid);
    s.WorkingSet = st.rss * page_bytes();
    s.PageFaultCount = st.majflt;
    s.MinorFaults = st.minflt;
    s.UserTime = st.utime;
    s.KernelTime = st.stime;
    return false;
}

// Stand-in until the non-intercepted process manager lands: no process is followed.
void PolledProcessManager::add_new_pids(ProcTree& /*tree*/, uint64_t /*now*/) {}
void PolledProcessManager::update_all(ProcTree& /*tree*/) {}
void PolledProcessManager::report_all(_jsonOutFile* /*out*/, bool /*json*/) {}
