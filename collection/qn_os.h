// Operating-system probes: processors, memory, swap, uptime, load, run queue,
// processor clock, segment keys, disks, disk I/O, network interfaces, and the
// status of processes and threads. Called by the system snapshot, the system
// file, the collector loop, start-up, the segment code and the process tree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

class SystemSnapshot;
struct _jsonOutFile;

// Status of one process or lwp, in the order of a /proc/<pid>/stat line.
// CPU times in µs, start in seconds since 1970, sizes in pages.
struct proc_stat {
    int32_t pid;
    char name[256];
    char state;
    int32_t ppid;
    int32_t pgrp;
    int32_t session;
    int32_t tty;
    int32_t tpgid;
    uint64_t flags;
    uint64_t minflt;
    uint64_t cminflt;
    uint64_t majflt;
    uint64_t cmajflt;
    uint64_t utime;
    uint64_t stime;
    int64_t cutime;
    int64_t cstime;
    int64_t priority;
    int64_t nice;
    int64_t num_threads;
    int64_t itrealvalue;
    uint64_t start;
    uint64_t vsize;
    uint64_t rss;
    uint64_t rsslim;
    uint64_t startcode;
    uint64_t endcode;
    uint64_t startstack;
    uint64_t kstkesp;
    uint64_t kstkeip;
    uint64_t signal;
    uint64_t blocked;
    uint64_t sigignore;
    uint64_t sigcatch;
    uint64_t wchan;
    uint64_t nswap;
    uint64_t cnswap;
    int32_t exit_signal;
    int32_t processor;
    uint64_t io_blocks;
    uint64_t signals;
    int32_t lwp;
};

// One entry of the mount table.
struct mnttab {
    char* mnt_special;
    char* mnt_mountp;
    char* mnt_fstype;
    char* mnt_mntopts;
    char* mnt_time;
};

namespace agent_utils {

// The payload of a THREAD record (its fields: Tracks:: of exchange/qn_tlv.h).
struct Tracks;

struct sysprocinfo {
    char loadavg[16];
    uint32_t processes;
    uint32_t threads;
    uint64_t majflt;
};

struct ifList {
    int up;
    uint64_t rbytes;
    uint64_t obytes;
    int speed;
    uint64_t ierrors;
    uint64_t oerrors;
    uint64_t rx_discards;
    uint64_t tx_discards;
    uint64_t rx_ucast;
    uint64_t tx_ucast;
    char name[32];
    char physical_address[32];
    char oper_status[32];
    int connector_present;
    int type;
    unsigned char addresses[16][32];
    uint64_t multircv;
    uint64_t multixmt;
    uint64_t brdcstrcv;
    uint64_t brdcstxmt;
    int address_count;
};

int64_t qn_os_memoryUsed();
uint64_t qn_os_get_swap(bool total);
int64_t qn_os_get_uptime();
sysprocinfo* qn_os_get_sysinfo(sysprocinfo* info);
uint64_t qn_os_get_processorqdepth();
int64_t qn_os_get_clockfreq();
void qn_os_check_tsc_value();
int32_t qn_os_ftok(int id);
void qn_os_test();

int qn_get_if_info(ifList* list, int max);
uint64_t qn_os_statfs(const char* path);

int qn_os_get_proc_stat(int pid, proc_stat* st);
int qn_os_get_thread_stat(int pid, int lwp, proc_stat* st);
int qn_os_get_proc_name(int pid, char* buffer, int size);
// malloc'ed; the caller frees it.
char* qn_os_get_process_cmdline(int pid);
int qn_os_get_proc_cmdline(int pid, char* buffer, int len);
// state: 8 bytes at least; uid_line: 64 bytes at least, or null when not wanted
// (the status file is then not read).
int qn_os_get_proc_state(int pid, char* state, char* uid_line);
// malloc'ed; the caller frees it.
char* qn_os_get_process_user(int pid);
// A thread of the kernel's own: it has no executable and is never reported.
bool qn_os_proc_is_kernel_thread(int pid);
uint64_t qn_os_get_proc_starttime(int pid, proc_stat* st);
bool qn_os_proc_in_global_zone(int pid);
int qn_os_get_stack_size(const Tracks* thread, uint64_t* out);
int qn_os_get_threadID();
bool qn_injection_filter(const char* regex, int pid);
// 1 when every running process was attached to; 0 when none was.
int qn_os_attach_all_procs();

}  // namespace agent_utils

SystemSnapshot& qn_os_populate_cpus(SystemSnapshot& snap);
void qn_os_monitor_kstats();

SystemSnapshot& qn_os_populate_disks(SystemSnapshot& snap);
int qn_get_mount_next(FILE* table, mnttab* entry);
SystemSnapshot& qn_os_populate_disk_ios(SystemSnapshot& snap);

int qn_get_stat(int pid, int lwp, proc_stat* st);
int qn_os_get_cmdline_len(int pid);

// Writes the system file into an open writer; 1 when written.
int qn_os_createSystemFileToUpload(_jsonOutFile* jout);
// The system file's name of a mount's file-system type ("Unknown" when not known).
const char* qn_os_fstype_name(const char* type);

// The arithmetic of the run-queue sampler and of the clock check, apart from
// their sources so each rule can be checked on its own.
void qn_os_run_queue_step(uint64_t updates, uint64_t runque);
bool qn_os_tsc_slots_good(const uint64_t* slots, int n, int64_t mhz);
