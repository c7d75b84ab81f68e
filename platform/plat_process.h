// Linux readers of one process or thread under /proc/<pid>: the stat line,
// status ids and stack, I/O counters, command line, executable path, memory
// map, and the lists of processes and threads. Used by collection/qn_os.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plat_file.h"

namespace plat {

// Figures of a /proc/<pid>/stat (or task/<tid>/stat) line, in Linux units.
struct TaskStat {
    int32_t pid;
    char name[256];
    char state;
    int32_t ppid, pgrp, session, tty;
    uint64_t flags;         // the kernel's task flags (PF_*)
    uint64_t minflt, majflt;
    uint64_t utime_ticks, stime_ticks;
    int64_t priority, nice, num_threads;
    uint64_t start_ticks;   // since boot
    uint64_t vsize_bytes;
    uint64_t rss_pages;
    uint64_t nswap;
    int32_t processor;
};

// Figures of /proc/<pid>/status.
struct TaskStatus {
    int32_t uid[4];         // real, effective, saved, file system
    bool has_uid;
    uint64_t stack_kb;      // VmStk
    bool has_stack;
};

// Parsers of the file texts (also driven by the fuzz target).
bool parse_task_stat(const char* text, size_t len, TaskStat& out);
// A kernel thread: no user address space, no executable, never reported.
bool is_kernel_thread(const TaskStat& st);
bool parse_task_status(const char* text, size_t len, TaskStatus& out);

// tid 0 reads the process itself. Each reader uses a per-thread buffer.
// Inside a ProcTick a process's stat line (tid 0) and status are read once.
bool read_task_stat(int pid, int tid, TaskStat& out, const char* root = plat::root());
bool read_task_status(int pid, TaskStatus& out, const char* root = plat::root());
// Bytes read and written through the block layer; unreadable for other
// users' processes, which the callers treat as best effort.
bool read_task_io(int pid, int tid, uint64_t& read_bytes, uint64_t& write_bytes,
                  const char* root = plat::root());
// The raw command line, NUL separated, read to end of file.
bool read_cmdline(int pid, Buffer& out, const char* root = plat::root());
// readlink of the executable; returns the length or -1. Not terminated.
// Inside a ProcTick the link is read again only when the process's stat line
// shows another name or start than when it was last read (an exec or a new
// process of that id).
long read_exe_path(int pid, char* buf, size_t size, const char* root = plat::root());
// Calls fn with each line of the memory map (without the newline) until fn
// returns true; the result is whether it did.
bool find_map_line(int pid, const std::function<bool(std::string_view)>& fn,
                   const char* root = plat::root());

// One tick of the collection thread, on the thread that opens it: every probe of
// a process within the tick is served from one reading of its stat line, so a
// process costs one open per tick however many figures are asked of it, and
// /proc is listed once per tick however many callers walk it. A reading counts
// for its tick only; the record that holds it is kept for the next ticks, so a
// process asked for on every tick costs no allocation, and records (with their
// remembered executable paths) of processes no longer asked for are dropped
// after a few ticks.
class ProcTick {
public:
    ProcTick();
    ~ProcTick();
    ProcTick(const ProcTick&) = delete;
    ProcTick& operator=(const ProcTick&) = delete;
    // Work done on this thread since it started (for tests): stat files
    // opened, executable links read, listings of /proc.
    static uint64_t stat_reads();
    static uint64_t exe_reads();
    static uint64_t listings();
};

// The account name of a user id, "" when the system has none. Names are kept
// per thread and forgotten when /etc/passwd changes (checked once per tick,
// or at each call outside a tick), so the account database is read once per
// user and not once per process.
const std::string& user_name(uint32_t uid);
// Account database look-ups done on this thread (for tests).
uint64_t user_lookups();

// Seconds since 1970 of the boot ("btime" of /proc/stat), read once per root.
int64_t boot_time(const char* root = plat::root());
long clock_ticks_per_second();
int current_thread_id();

// The numbered entries of /proc, in directory order. Inside a ProcTick every
// walk of the layer's root after the first is served from the first one.
class ProcDir {
public:
    explicit ProcDir(const char* root = plat::root());
    ~ProcDir();
    ProcDir(const ProcDir&) = delete;
    ProcDir& operator=(const ProcDir&) = delete;
    bool ok() const { return ok_; }
    // Next entry whose name begins with a digit, or -1 at the end.
    int next();
private:
    void* dir_ = nullptr;
    const std::vector<int>* listed_ = nullptr;  // the tick's listing, being replayed
    std::vector<int>* recording_ = nullptr;     // the tick's listing, being made
    size_t at_ = 0;
    bool ok_ = false;
};

// Calls fn for each thread id of the process; false when the list is unreadable.
bool for_each_task(int pid, const std::function<void(int)>& fn, const char* root = plat::root());

}  // namespace plat
