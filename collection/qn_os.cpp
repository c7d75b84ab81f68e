#include "collection/qn_os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <regex.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "collection/qn_snapshot_collector.h"
#include "collection/snapshots.h"
#include "daemon/qn_collector.h"
#include "daemon/qn_config.h"
#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_time_util.h"
#include "foundation/qn_utils.h"
#include "platform/plat_devices.h"
#include "platform/plat_process.h"
#include "platform/plat_system.h"

namespace {

constexpr uint64_t kUsFrom1601To1970 = 11644473600000000ull;
constexpr int kMaxDiskIos = 127;
constexpr int kMaxAddresses = 16;

// Run-queue sampler: written by the main thread, the depth read by the collection thread.
uint64_t g_runq_updates = 0;
uint64_t g_runq_runque = 0;
std::atomic<uint64_t> g_runq_depth{0};

struct IfTypePrefix {
    const char* prefix;
    int type;
};
constexpr IfTypePrefix kIfTypes[] = {
    {"lo", 24}, {"ath", 71}, {"net", 6}, {"fa", 37},  {"qe", 6},   {"qa", 37}, {"qf", 6}, {"ib", 199}, {"ip", 131},
    {"hme", 6}, {"eri", 6},  {"be", 6},  {"dmfe", 6}, {"ge", 6},   {"ce", 6},  {"le", 6}, {"la", 37},
};

int interface_type(const char* name) {
    for (const IfTypePrefix& t : kIfTypes)
        if (strncmp(name, t.prefix, strlen(t.prefix)) == 0) return t.type;
    return 1;
}

struct StateWord {
    char letter;
    const char* word;
};
// Linux task states as the words of the agent's process states.
constexpr StateWord kStateWords[] = {
    {'S', "sleep"}, {'D', "sleep"}, {'I', "sleep"}, {'R', "run"},
    {'Z', "zombie"}, {'T', "stop"}, {'t', "stop"}, {'W', "wait"},
};

const char* state_word(char letter) {
    for (const StateWord& s : kStateWords)
        if (s.letter == letter) return s.word;
    return "unknown";
}

uint64_t ticks_to_us(uint64_t ticks) {
    return ticks * 1000000ull / static_cast<uint64_t>(plat::clock_ticks_per_second());
}

uint64_t page_size() {
    static const uint64_t size = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<uint64_t>(static_cast<int32_t>(v)) : 4096ull;
    }();
    return size;
}

// The process's argument text as "ps" keeps it: at most 79 characters.
constexpr size_t kPsArgs = 80;
bool read_psargs(int pid, char (&out)[kPsArgs]) {
    thread_local plat::Buffer buf;
    if (plat::read_cmdline(pid, buf) && buf.size() > 0) {
        size_t n = buf.size();
        while (n > 0 && buf.data()[n - 1] == '\0') --n;
        if (n >= kPsArgs) n = kPsArgs - 1;
        for (size_t i = 0; i < n; ++i) out[i] = buf.data()[i] ? buf.data()[i] : ' ';
        out[n] = '\0';
        return true;
    }
    // Kernel threads and zombies have no command line; ps shows their name.
    plat::TaskStat t;
    if (!plat::read_task_stat(pid, 0, t)) return false;
    const size_t n = strnlen(t.name, kPsArgs - 1);
    memcpy(out, t.name, n);
    out[n] = '\0';
    return true;
}

char* copy_text(const char* s) {
    size_t n = strlen(s);
    char* p = static_cast<char*>(malloc(n + 1));
    if (p) memcpy(p, s, n + 1);
    return p;
}

struct Regex {
    regex_t re;
    int rc;
    Regex(const char* pattern, int flags) : rc(agent_utils::qn_regcomp(&re, pattern, flags)) {}
    ~Regex() {
        if (rc == 0) regfree(&re);
    }
};

// The thread record's pid: a signed big-endian word at offset 0x10.
int32_t tracks_pid(const agent_utils::Tracks* t) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(t) + 0x10;
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                                static_cast<uint32_t>(b[2]) << 8 | b[3]);
}

// The slots hold the record's families, which are the target's: IPv4 is 2 on
// both, IPv6 is 26 there and AF_INET6 (10) here.
constexpr uint16_t kSlotFamilyIPv6 = 26;

void copy_ipv6_slot(unsigned char* slot, const sockaddr* address) {
    memcpy(slot, address, sizeof(sockaddr_in6));
    memcpy(slot, &kSlotFamilyIPv6, sizeof kSlotFamilyIPv6);
}

void fill_interface(agent_utils::ifList& e, const char* listed, const ifaddrs* addrs) {
    e.type = interface_type(listed);
    unsigned flags = 0;
    bool loopback = false;
    if (plat::interface_flags(listed, flags)) {
        e.up = (flags & IFF_UP) ? 1 : 0;
        const bool oper = (flags & IFF_UP) && (flags & IFF_RUNNING);
        snprintf(e.oper_status, sizeof e.oper_status, "%s", oper ? "up" : "down");
        e.connector_present = oper ? 1 : 0;
        loopback = (flags & IFF_LOOPBACK) != 0;
        uint8_t mac[64];
        if (!loopback && plat::interface_hwaddr(listed, mac, sizeof mac) == 6)
            snprintf(e.physical_address, sizeof e.physical_address, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0],
                     mac[1], mac[2], mac[3], mac[4], mac[5]);
    }
    int n = 0;
    for (const ifaddrs* a = addrs; a && n < kMaxAddresses; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name || strcmp(a->ifa_name, listed) != 0) continue;
        if (a->ifa_addr->sa_family == AF_INET) memcpy(e.addresses[n++], a->ifa_addr, sizeof(sockaddr_in));
        else if (a->ifa_addr->sa_family == AF_INET6) copy_ipv6_slot(e.addresses[n++], a->ifa_addr);
    }
    e.address_count = n;
    snprintf(e.name, sizeof e.name, "%.*s", static_cast<int>(strcspn(listed, ":")), listed);
    plat::LinkCounters c;
    if (!plat::link_counters(listed, c)) return;
    e.rbytes = c.rbytes;
    e.obytes = c.obytes;
    e.ierrors = c.ierrors;
    e.oerrors = c.oerrors;
    e.multixmt = c.multixmt;
    e.multircv = c.multircv;
    e.brdcstxmt = c.brdcstxmt;
    e.brdcstrcv = c.brdcstrcv;
    e.tx_ucast = c.opackets - c.multixmt - c.brdcstxmt;
    e.rx_ucast = c.ipackets - c.brdcstrcv - c.multircv;
    e.speed = loopback ? 127 : static_cast<int>(c.ifspeed / 100000);
}

}  // namespace

// ---- Host-wide probes ----

SystemSnapshot& qn_os_populate_cpus(SystemSnapshot& snap) {
    std::vector<plat::CpuTicks> cpus;
    if (!plat::read_cpu_ticks(cpus)) {
        snap.KernelTime = snap.UserTime = snap.IdleTime = 0;
        return snap;
    }
    const uint64_t us = qn_get_ticks();
    uint64_t idle = 0, user = 0, kernel = 0;
    int count = 0;
    for (const plat::CpuTicks& t : cpus) {
        ProcessorSnapshot p;
        p.Name = "Processor" + std::to_string(count++);
        p.IdleTime = t.idle * us;
        p.KernelTime = t.kernel * us;
        p.UserTime = t.user * us;
        snap.processors.push_back(std::move(p));
        idle += t.idle;
        user += t.user;
        kernel += t.kernel;
    }
    snap.KernelTime = kernel * us;
    snap.UserTime = user * us;
    snap.IdleTime = idle * us;
    return snap;
}

void qn_os_run_queue_step(uint64_t updates, uint64_t runque) {
    if (g_runq_updates == 0) {
        g_runq_updates = updates;
        g_runq_runque = runque;
        return;
    }
    if (updates != g_runq_updates)
        g_runq_depth.store((runque - g_runq_runque) / (updates - g_runq_updates), std::memory_order_relaxed);
    g_runq_updates = updates;
    g_runq_runque = runque;
}

void qn_os_monitor_kstats() {
    uint64_t updates, runque;
    if (plat::sample_run_queue(updates, runque)) qn_os_run_queue_step(updates, runque);
}

bool qn_os_tsc_slots_good(const uint64_t* slots, int n, int64_t mhz) {
    if (n < 2) return true;
    // Without a known clock the spread cannot be judged: do not trust the counter.
    if (mhz <= 0) return false;
    for (int i = 0; i + 1 < n; ++i) {
        if (slots[i + 1] < slots[i]) return false;
        if ((slots[i + 1] - slots[i]) * 1000000ull / static_cast<uint64_t>(mhz) > 3000000ull) return false;
    }
    return true;
}

// ---- The system file ----

namespace {

constexpr const char* kCollectorVersion = "182";
constexpr const char* kCollectorBuild = "98a03621";
constexpr size_t kTextRoom = 260;
constexpr size_t kArchRoom = 4096;

struct FsTypeName {
    const char* type;
    const char* name;
};
constexpr FsTypeName kFsTypeNames[] = {
    {"ffs", "BerkeleyFFS"}, {"ufs", "BerkeleyFFS"}, {"sysv", "Sys5FS"},    {"pc", "FAT"},         {"msdos", "FAT"},
    {"hfs", "HFS"},         {"mfs", "MFS"},         {"ntfs", "NTFS"},      {"iso9660", "iso9660"}, {"cd9660", "iso9660"},
    {"cdfs", "iso9660"},    {"hsfs", "RockRidge"},  {"nfs", "NFS"},        {"nfs3", "NFS"},       {"nfs4", "NFS"},
    {"cifs", "NFS"},        {"smbfs", "NFS"},       {"mvfs", "NFS"},       {"ncpfs", "NetWare"},  {"afs", "AFS"},
    {"ext2", "LinuxExt2"},  {"ext3", "LinuxExt2"},  {"ext4", "LinuxExt2"}, {"ext2fs", "LinuxExt2"},
    {"ext3fs", "LinuxExt2"}, {"ext4fs", "LinuxExt2"}, {"fat32", "FAT32"},  {"vfat", "FAT32"},     {"tmpfs", "Other"},
    {"gfs", "Other"},       {"gfs2", "Other"},      {"xfs", "Other"},      {"jfs", "Other"},      {"vxfs", "Other"},
    {"reiserfs", "Other"},  {"ocfs2", "Other"},     {"cvfs", "Other"},     {"simfs", "Other"},    {"btrfs", "Other"},
    {"zfs", "Other"},       {"nvmfs", "Other"},     {"acfs", "Other"},     {"lofs", "Other"},
};

void write_time(_jsonOutFile* jout) {
    char when[64];
    qn_time_system_file_string(when, sizeof when);
    qn_jsonMemberName(jout, "time");
    qn_jsonObjectOpen(jout);
    qn_jsonNamedStringValue(jout, "TimeTag", when);
    qn_jsonNamedStringValue(jout, "TimeZone", "GMT+0000");
    qn_jsonObjectClose(jout);
}

// Members 7 to 10: architecture, version, distribution and the uname line.
void write_system_names(_jsonOutFile* jout, const plat::SystemNames& u) {
    char arch[kArchRoom];
    snprintf(arch, sizeof arch, "%s", plat::architecture().c_str());
    qn_jsonNamedStringValue(jout, "Arch", arch);
    const std::string version = "Solaris " + u.release;
    qn_jsonNamedStringValue(jout, "Version", version.c_str());
    qn_send_distro(jout, version.c_str());
    char description[kTextRoom];
    snprintf(description, sizeof description, "%s %s %s %s %s", u.sysname.c_str(), u.nodename.c_str(),
             u.release.c_str(), u.version.c_str(), u.machine.c_str());
    qn_jsonNamedEscapeStringValue(jout, "description", description);
}

void write_processors(_jsonOutFile* jout) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const std::string speed = std::to_string(agent_utils::qn_os_get_clockfreq());
    qn_jsonMemberName(jout, "Processor");
    qn_jsonArrayOpen(jout);
    for (long i = 0; i < online; ++i) {
        qn_jsonObjectOpen(jout);
        const std::string name = "Processor" + std::to_string(i);
        qn_jsonNamedStringValue(jout, "name", name.c_str());
        qn_jsonNamedStringValue(jout, "speed", speed.c_str());
        std::string brand, vendor, model;
        // The separator belongs to the brand: a vendor alone stands without it.
        if (plat::cpu_brand_of(static_cast<int>(i), brand, vendor))
            model = (brand.empty() ? "" : brand + ": ") + vendor;
        if (model.size() >= kTextRoom) model.resize(kTextRoom - 1);
        qn_jsonNamedStringValue(jout, "model", model.c_str());
        qn_jsonObjectClose(jout);
    }
    qn_jsonArrayClose(jout);
}

void write_disk(_jsonOutFile* jout, const mnttab& m) {
    qn_jsonObjectOpen(jout);
    qn_jsonNamedEscapeStringValue(jout, "name", m.mnt_mountp);
    qn_jsonNamedStringValue(jout, "storagetype", "FixedDisk");
    qn_jsonNamedEscapeStringValue(jout, "fstype", qn_os_fstype_name(m.mnt_fstype));
    qn_jsonNamedU64Value(jout, "units", 1048576);
    struct statvfs sv;
    const uint64_t total = statvfs(m.mnt_mountp, &sv) == 0 ? (static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize) >> 20 : 0;
    qn_jsonNamedU64Value(jout, "value", total);
    qn_jsonObjectClose(jout);
}

// "Disk" and "NetworkDevice", both only when the mount table opens.
void write_disks_and_interfaces(_jsonOutFile* jout) {
    FILE* table = plat::open_mount_table();
    if (!table) return;
    qn_jsonMemberName(jout, "Disk");
    qn_jsonArrayOpen(jout);
    std::vector<std::string> seen;
    mnttab m;
    while (qn_get_mount_next(table, &m)) {
        if (std::find(seen.begin(), seen.end(), m.mnt_mountp) != seen.end()) continue;
        seen.emplace_back(m.mnt_mountp);
        write_disk(jout, m);
    }
    qn_jsonArrayClose(jout);
    if (!plat::close_mount_table(table)) qn_perror("qn_os_createSystemFileToUpload:endmntent");
    qn_outputNetworkDataForSystemFile(jout);
}

}  // namespace

const char* qn_os_fstype_name(const char* type) {
    if (!type || !*type) return "Unknown";
    for (const FsTypeName& t : kFsTypeNames)
        if (strcmp(type, t.type) == 0) return t.name;
    return "Unknown";
}

int qn_os_createSystemFileToUpload(_jsonOutFile* jout) {
    if (!jout) {
        qn_log(2, 0, "jout is null");
        return 0;
    }
    qn_jsonObjectOpen(jout);
    write_time(jout);
    qn_jsonNamedStringValue(jout, "CollectorVersion", kCollectorVersion);
    qn_jsonNamedStringValue(jout, "CollectorBuild", kCollectorBuild);
    qn_jsonNamedStringValue(jout, "OS", "Solaris");
    qn_jsonNamedStringValue(jout, "OSType", "Solaris");
    qn_jsonNamedU64Value(jout, "Uptime", static_cast<uint64_t>(agent_utils::qn_os_get_uptime()));
    plat::SystemNames names;
    if (plat::system_names(names)) write_system_names(jout, names);
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& c = *held;
    qn_jsonNamedStringValue(jout, "PackageName", "varnikd");
    qn_jsonNamedStringValue(jout, "CollectorId", c.CollectorID);
    qn_jsonNamedEscapeStringValue(jout, "Hostname", c.hostname);
    qn_jsonNamedEscapeStringValue(jout, "Username", "root");
    qn_jsonNamedStringValue(jout, "Tenant", c.Tenant);
    write_processors(jout);
    const uint64_t memory_mb =
        (static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) >> 20;
    qn_jsonNamedU64Value(jout, "Memory", memory_mb);
    qn_jsonNamedU64Value(jout, "SwapAndPhysicalTotal", (agent_utils::qn_os_get_swap(true) >> 10) + memory_mb);
    write_disks_and_interfaces(jout);
    qn_jsonObjectClose(jout);
    return 1;
}

namespace agent_utils {

int64_t qn_os_memoryUsed() {
    return (static_cast<int64_t>(plat::sysconf_value(_SC_PHYS_PAGES)) - plat::sysconf_value(_SC_AVPHYS_PAGES)) *
           plat::sysconf_value(_SC_PAGESIZE);
}

uint64_t qn_os_get_swap(bool total) {
    bool ok = false;
    plat::CommandText out(plat::swap_listing_text(ok));
    FILE* f = ok ? out.stream() : nullptr;
    if (!f) return 0;
    char header[256];
    uint64_t sum = 0, free_sum = 0;
    if (fgets(header, sizeof header, f)) {
        unsigned long blocks, free;
        while (fscanf(f, "%*s %*s %*s %lu %lu\n", &blocks, &free) == 2) {
            sum += static_cast<uint64_t>(blocks) * 512;
            free_sum += static_cast<uint64_t>(free) * 512;
        }
    }
    return total ? sum >> 10 : (sum - free_sum) >> 10;
}

int64_t qn_os_get_uptime() { return plat::uptime_seconds(); }

sysprocinfo* qn_os_get_sysinfo(sysprocinfo* info) {
    if (!info) return info;
    memset(info, 0, sizeof *info);
    bool ok = false;
    plat::CommandText out(plat::load_average_text(ok));
    char line[260];
    if (ok && out.stream() && fgets(line, sizeof line, out.stream()) &&
        sscanf(line, "%15s %*s %*s", info->loadavg) == 1) {
        if (char* comma = strrchr(info->loadavg, ',')) *comma = '\0';
    }
    plat::ProcDir dir;
    if (!dir.ok()) {
        qn_perror("opendir");
        return info;
    }
    for (int pid; (pid = dir.next()) >= 0;) {
        ++info->processes;
        proc_stat st{};
        if (qn_os_get_proc_stat(pid, &st)) {
            info->threads += static_cast<uint32_t>(st.num_threads);
            info->majflt += st.majflt;
        }
    }
    return info;
}

uint64_t qn_os_get_processorqdepth() { return g_runq_depth.load(std::memory_order_relaxed); }

int64_t qn_os_get_clockfreq() { return plat::processor_clock_mhz(); }

void qn_os_check_tsc_value() {
    bool ok = false;
    plat::CommandText out(plat::isa_listing_text(ok));
    FILE* f = ok ? out.stream() : nullptr;
    bool constant = false;
    char line[256];
    while (f && !constant && fgets(line, sizeof line, f)) constant = strstr(line, "constant_tsc") != nullptr;
    if (!constant) {
        qn_control_set_enabled(4, 1);
        return;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    bool good = true;
    if (n != 1) {
        const plat::Binding saved = plat::binding_query();
        std::vector<uint64_t> slots(n > 0 ? static_cast<size_t>(n) : 0);
        for (size_t i = 0; i < slots.size(); ++i) {
            plat::binding_set(static_cast<int>(i));
            slots[i] = plat::hrtime_ns();
            usleep(10);
        }
        good = qn_os_tsc_slots_good(slots.data(), static_cast<int>(slots.size()), qn_os_get_clockfreq());
        plat::binding_restore(saved);
    }
    qn_control_set_enabled(4, good ? 0 : 1);
    errno = 0;
}

int32_t qn_os_ftok(int id) { return qn_shm_key(id); }

void qn_os_test() {
    _jsonOutFile* jout = qn_jsonOutfileFromFileDesc(1);
    qn_os_createSystemFileToUpload(jout);
    qn_closeJsonOutfile(jout);
}

}  // namespace agent_utils

// ---- Disks, disk I/O and network interfaces ----

int qn_get_mount_next(FILE* table, mnttab* entry) {
    thread_local plat::Buffer buf;
    plat::MountEntry m;
    while (table && entry && plat::read_mount(table, m, buf)) {
        if (!agent_utils::qn_gen_disk_known(m.fs_type)) continue;
        *entry = {const_cast<char*>(m.special), const_cast<char*>(m.mount_point), const_cast<char*>(m.fs_type),
                  const_cast<char*>(m.options), nullptr};
        return 1;
    }
    return 0;
}

SystemSnapshot& qn_os_populate_disks(SystemSnapshot& snap) {
    FILE* table = plat::open_mount_table();
    if (!table) return snap;
    std::vector<std::string> seen;
    mnttab m;
    while (qn_get_mount_next(table, &m)) {
        bool dup = false;
        for (const std::string& s : seen) dup = dup || s == m.mnt_mountp;
        if (dup) continue;
        seen.emplace_back(m.mnt_mountp);
        DiskSnapshot d;
        d.name = m.mnt_mountp;
        struct statvfs sv;
        if (statvfs(m.mnt_mountp, &sv) == 0) d.value = (static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize) >> 20;
        if (statvfs(m.mnt_mountp, &sv) == 0) {
            d.inodeMax = sv.f_files;
            d.inodeUsed = sv.f_files - sv.f_ffree;
        }
        snap.disks.push_back(std::move(d));
    }
    if (!plat::close_mount_table(table)) qn_perror("qn_get_system_values:endmntent");
    return snap;
}

SystemSnapshot& qn_os_populate_disk_ios(SystemSnapshot& snap) {
    std::vector<plat::DiskIo> disks(kMaxDiskIos);
    const int n = plat::read_disk_io(disks.data(), kMaxDiskIos);
    for (int i = 0; i < n; ++i) {
        DiskIOSnapshot d;
        d.Name = disks[i].name;
        d.IOTime = disks[i].io_ms;
        d.WeightedIOTime = static_cast<uint32_t>(disks[i].weighted_ms);
        snap.diskIOs.push_back(std::move(d));
    }
    return snap;
}

namespace agent_utils {

int qn_get_if_info(ifList* list, int max) {
    if (!list) {
        const int count = plat::interface_names(nullptr);
        return count < 0 ? 0 : count;
    }
    std::vector<std::string> names;
    const int count = plat::interface_names(&names);
    if (count < 0) return 0;
    plat::InterfaceAddresses addrs;
    for (int i = 0; i < count && i < max && i < static_cast<int>(names.size()); ++i)
        fill_interface(list[i], names[i].c_str(), addrs.first());
    return count;
}

uint64_t qn_os_statfs(const char* path) {
    struct statvfs sv;
    if (!path || statvfs(path, &sv) != 0) return 0;
    // f_bavail counts fragments; a block size larger than the fragment (network
    // file systems) would overstate the room the data gate sees.
    return (static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize) >> 10;
}

}  // namespace agent_utils

// ---- Processes and threads ----

int qn_get_stat(int pid, int lwp, proc_stat* st) {
    plat::TaskStat t;
    if (!plat::read_task_stat(pid, lwp, t)) return 0;
    if (!st) return 1;
    st->pid = pid;
    memcpy(st->name, t.name, sizeof st->name);
    st->state = t.state;
    st->ppid = t.ppid;
    st->pgrp = t.pgrp;
    st->session = t.session;
    st->tty = t.tty;
    st->flags = t.flags;
    st->minflt = t.minflt;
    st->majflt = t.majflt;
    st->utime = ticks_to_us(t.utime_ticks);
    st->stime = ticks_to_us(t.stime_ticks);
    st->priority = t.priority;
    st->nice = t.nice;
    st->num_threads = t.num_threads;
    st->start = static_cast<uint64_t>(plat::boot_time()) +
                t.start_ticks / static_cast<uint64_t>(plat::clock_ticks_per_second());
    st->vsize = t.vsize_bytes / page_size();
    st->rss = t.rss_pages;
    st->nswap = t.nswap;
    st->signals = 0;  // Linux keeps no count of signals received
    if (lwp) {
        st->lwp = lwp;
    } else {
        st->processor = t.processor;
        st->lwp = pid;  // the main thread stands for the process
    }
    // The block counts of /proc/<pid>/io are left out: no report carries them,
    // and opening that file for every process was most of a tick's cost.
    return 1;
}

int qn_os_get_cmdline_len(int pid) {
    char args[kPsArgs];
    return read_psargs(pid, args) ? static_cast<int>(strlen(args)) : 0;
}

namespace agent_utils {

int qn_os_get_proc_stat(int pid, proc_stat* st) { return qn_get_stat(pid, 0, st); }

int qn_os_get_thread_stat(int pid, int lwp, proc_stat* st) { return qn_get_stat(pid, lwp, st); }

int qn_os_get_proc_name(int pid, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    const long n = plat::read_exe_path(pid, buffer, static_cast<size_t>(size - 1));
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[n] = '\0';
    for (char* p = buffer; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) {
            *p = '\0';
            break;
        }
    return 1;
}

char* qn_os_get_process_cmdline(int pid) {
    thread_local plat::Buffer buf;
    if (plat::read_cmdline(pid, buf) && buf.size() > 0) {
        const size_t size = buf.size();
        char* text = static_cast<char*>(malloc(size + 1));
        if (text) {
            for (size_t i = 0; i < size; ++i) text[i] = buf.data()[i] ? buf.data()[i] : ' ';
            text[size - 1] = '\0';  // the trailing separator goes
            text[size] = '\0';
            return text;
        }
    }
    char args[kPsArgs];
    return read_psargs(pid, args) ? copy_text(args) : nullptr;
}

int qn_os_get_proc_cmdline(int pid, char* buffer, int len) {
    char args[kPsArgs];
    if (!read_psargs(pid, args)) return 0;
    const int full = static_cast<int>(strlen(args));
    if (buffer && len > 0) snprintf(buffer, static_cast<size_t>(len), "%s", args);
    return full;
}

int qn_os_get_proc_state(int pid, char* state, char* uid_line) {
    if (!state) return 0;
    plat::TaskStat t;
    if (!plat::read_task_stat(pid, 0, t)) return 0;
    snprintf(state, 8, "%s", state_word(t.state));
    if (!uid_line) return 1;  // a caller that only asks whether the process lives
    plat::TaskStatus s;
    if (!plat::read_task_status(pid, s)) return 0;
    snprintf(uid_line, 64, "Uid:   %d   %d   %d   %d", s.uid[0], s.uid[1], s.uid[2], s.uid[1]);
    return 1;
}

char* qn_os_get_process_user(int pid) {
    plat::TaskStatus s;
    if (!plat::read_task_status(pid, s)) return nullptr;
    const std::string& name = plat::user_name(static_cast<uint32_t>(s.uid[1]));
    return name.empty() ? nullptr : copy_text(name.c_str());
}

bool qn_os_proc_is_kernel_thread(int pid) {
    plat::TaskStat t;
    return plat::read_task_stat(pid, 0, t) && plat::is_kernel_thread(t);
}

uint64_t qn_os_get_proc_starttime(int pid, proc_stat* st) {
    proc_stat own{};
    if (!st) {
        if (!qn_os_get_proc_stat(pid, &own)) return 0;
        st = &own;
    }
    return st->start * 1000000ull + kUsFrom1601To1970;
}

// Every Linux process runs in the one global zone.
bool qn_os_proc_in_global_zone(int) { return true; }

int qn_os_get_stack_size(const Tracks* thread, uint64_t* out) {
    if (!out) return 0;
    *out = 0;
    if (!thread) return 0;
    plat::TaskStatus s;
    if (!plat::read_task_status(tracks_pid(thread), s) || !s.has_stack) return 0;
    *out = s.stack_kb * 1024;
    return 1;
}

int qn_os_get_threadID() { return plat::current_thread_id(); }

bool qn_injection_filter(const char* regex, int pid) {
    if (!regex) return false;
    Regex re(regex, REG_EXTENDED | REG_NOSUB);
    if (re.rc != 0) {
        char err[256];
        regerror(re.rc, &re.re, err, sizeof err);
        qn_log(2, 0, "regcomp of %s failed : %s", regex, err);
        return false;
    }
    std::string line;
    return plat::find_map_line(pid, [&](std::string_view l) {
        line.assign(l);
        return regexec(&re.re, line.c_str(), 0, nullptr, 0) == 0;
    });
}

// Attaching to running processes is not done on this platform: 0, nothing
// was attached.
int qn_os_attach_all_procs() { return 0; }

}  // namespace agent_utils
