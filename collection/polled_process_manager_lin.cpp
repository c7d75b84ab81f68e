// Non-intercepted processes are found by listing /proc and followed from
// /proc alone; the refresh also completes the snapshots of intercepted
// processes, which the process tree fills from their records.
#include "collection/polled_process_manager_lin.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "collection/proc_tree.h"
#include "collection/qn_os.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_proc_filter.h"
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

    char state[8];
    if (!agent_utils::qn_os_get_proc_state(pid, state, nullptr)) {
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

namespace {

uint64_t tree_key(const ProcessSnapshot& s) {
    return ProcTree::key(static_cast<uint32_t>(s.PID), s.CreateTime / 10);
}

void log_failed_init(uint32_t pid, const std::string& name) {
    qn_log(4, 0, "failed to get init info for nipd proc, %u, %s", pid, name.c_str());
}

}  // namespace

void PolledProcessManager::add_new_pids(ProcTree& tree, uint64_t now) {
    for (const uint32_t pid : tasks_.get_change())
        if (!discover(tree, pid, now)) tasks_.remove(pid);
    qn_log(4, 0, "NIPD: end size %zu", processes_.size());
}

// false: the id is forgotten, to be examined again at the next tick.
bool PolledProcessManager::discover(ProcTree& tree, uint32_t pid, uint64_t now) {
    const int id = static_cast<int>(pid);
    const uint64_t start = agent_utils::qn_os_get_proc_starttime(id, nullptr);
    if (start / 1000 == 0) {
        qn_log(4, 0, "invalid start time, pid %u", pid);
        return true;
    }
    // Too young to tell from a process the library is still announcing.
    if (start / 1000 >= now - 1) {
        qn_log(4, 0, "skip new nipd proc, %u", pid);
        return false;
    }
    if (tree.count(ProcTree::key(pid, start))) return true;  // intercepted
    char name[kNameRoom];
    // A kernel thread never has a name to report: it stays known like an
    // excluded process, or it would be read again at every tick of its life.
    if (!agent_utils::qn_os_get_proc_name(id, name, sizeof name)) return agent_utils::qn_os_proc_is_kernel_thread(id);
    if (agent_utils::qn_check_exclude(name)) return true;
    processes_.emplace_back();
    ProcessSnapshot& s = processes_.back();
    s.PID = pid;
    s.CreateTime = start * 10;
    s.Name = name;
    s.Running = true;
    fill_new(s, pid);
    return true;
}

// Parent, command line and user; a failure leaves the rest unset and the
// snapshot in the list.
void PolledProcessManager::fill_new(ProcessSnapshot& s, uint32_t pid) {
    const int id = static_cast<int>(pid);
    proc_stat st{};
    if (!agent_utils::qn_os_get_proc_stat(id, &st)) {
        qn_log(4, 0, "error: qn_os_get_proc_stat(), %u, %s", static_cast<unsigned>(s.PID), s.Name.c_str());
        log_failed_init(pid, s.Name);
        return;
    }
    s.PPID = static_cast<uint64_t>(st.ppid);
    char* cmdline = agent_utils::qn_os_get_process_cmdline(id);
    if (!cmdline) {
        qn_log(4, 0, "error: qn_os_get_process_cmdline(), %u, %s", pid, s.Name.c_str());
        log_failed_init(pid, s.Name);
        return;
    }
    s.CommandLine = cmdline;
    std::free(cmdline);
    char* user = agent_utils::qn_os_get_process_user(id);
    if (!user) {
        log_failed_init(pid, s.Name);
        return;
    }
    s.Uname = user;
    std::free(user);
    s.Running = true;
}

void PolledProcessManager::update_all(ProcTree& tree) {
    for (auto it = processes_.begin(); it != processes_.end();) {
        ProcessSnapshot& s = *it;
        if (!s.Running) {
            ++it;
            continue;
        }
        if (tree.count(tree_key(s))) {
            // The id stays known, so the process is not found again by polling.
            qn_log(4, 0, "proc now in SHM, %u, %s", static_cast<unsigned>(s.PID), s.Name.c_str());
            it = processes_.erase(it);
            continue;
        }
        if (qn_process_get_info(s)) tasks_.remove(static_cast<uint32_t>(s.PID));
        ++it;
    }
}

void PolledProcessManager::report_all(_jsonOutFile* out, bool json) {
    sockets_.init();
    for (auto it = processes_.begin(); it != processes_.end();) {
        sockets_.add_sockets_to_proc(*it);
        it->report(out, json ? eJSON : eJVL);
        it->transactions.clear();
        it = it->Running ? std::next(it) : processes_.erase(it);
    }
    sockets_.clear();
}
