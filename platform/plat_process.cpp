#include "platform/plat_process.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <fcntl.h>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/qn_owners.h"

namespace plat {

namespace {

thread_local Buffer t_buf;
constexpr size_t kPath = 4096;

bool task_path(char* out, int pid, int tid, const char* file, const char* root) {
    if (tid) return make_path(out, kPath, root, "/proc/%d/task/%d/%s", pid, tid, file);
    return make_path(out, kPath, root, "/proc/%d/%s", pid, file);
}

// /proc under the root, open for this thread: a process's files are opened
// relative to it, which spares each open the walk through the root and /proc.
int proc_dir(const char* root) {
    thread_local Fd dir;
    thread_local std::string dir_root;
    thread_local uint32_t dir_generation = 0;
    if (dir.ok() && dir_generation == root_generation() && dir_root == root) return dir.get();
    char path[kPath];
    dir.adopt(make_path(path, sizeof path, root, "/proc") ? ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    dir_root = root;
    dir_generation = root_generation();
    return dir.get();
}

bool read_task_file(int pid, int tid, const char* file, const char* root) {
    const int dir = proc_dir(root);
    char rel[96];
    const int n = tid ? snprintf(rel, sizeof rel, "%d/task/%d/%s", pid, tid, file)
                      : snprintf(rel, sizeof rel, "%d/%s", pid, file);
    if (dir < 0 || n < 0 || static_cast<size_t>(n) >= sizeof rel) {
        char path[kPath];
        return task_path(path, pid, tid, file, root) && read_rendered_file(path, t_buf);
    }
    return read_rendered_file_at(dir, rel, t_buf);
}

// Finds "key" at the start of a line; p is left after it.
const char* find_key(const char* text, const char* end, std::string_view key) {
    for (const char* line = text; line < end;) {
        if (static_cast<size_t>(end - line) >= key.size() && memcmp(line, key.data(), key.size()) == 0)
            return line + key.size();
        const char* nl = static_cast<const char*>(memchr(line, '\n', end - line));
        if (!nl) break;
        line = nl + 1;
    }
    return nullptr;
}

// What the layer knows of one process: its stat line and status as read in the
// ticks named, and the executable link as read for a name and start.
struct PidReading {
    TaskStat stat;
    uint32_t stat_tick = 0;   // the tick of the reading; 0: none yet
    bool stat_ok = false;
    TaskStatus status;
    uint32_t status_tick = 0;
    bool status_ok = false;
    bool exe_known = false;
    bool exe_ok = false;
    uint64_t exe_start_ticks = 0;
    std::string exe_name;     // the stat line's name when the link was read
    std::string exe_path;
    uint32_t last_tick = 0;   // the last tick that asked for the process
};

// The readings of the tick open on this thread.
struct TickReadings {
    int depth = 0;
    uint32_t tick = 0;
    std::unordered_map<int, PidReading> pids;  // kept across ticks, see kKeepTicks
    std::vector<int> listing;                   // /proc of this tick, once complete
    bool listed = false;
    bool listing_busy = false;
    std::string listing_root;
    uint64_t stat_reads = 0;
    uint64_t exe_reads = 0;
    uint64_t listings = 0;
};
thread_local TickReadings t_tick;

// Ticks a process's record is kept without being asked for.
constexpr uint32_t kKeepTicks = 8;

bool read_stat_file(int pid, int tid, TaskStat& out, const char* root);

PidReading& tick_record(int pid) {
    PidReading& r = t_tick.pids[pid];
    r.last_tick = t_tick.tick;
    return r;
}

const TaskStat* tick_stat(PidReading& r, int pid, const char* root) {
    if (r.stat_tick != t_tick.tick) {
        r.stat_tick = t_tick.tick;
        r.stat_ok = read_stat_file(pid, 0, r.stat, root);
    }
    return r.stat_ok ? &r.stat : nullptr;
}

long copy_out(const std::string& path, char* buf, size_t size) {
    const size_t n = path.size() < size ? path.size() : size;
    memcpy(buf, path.data(), n);
    return static_cast<long>(n);
}

}  // namespace

ProcTick::ProcTick() {
    if (t_tick.depth++ > 0) return;
    // Never 0, which marks a record without a reading.
    if (++t_tick.tick == 0) ++t_tick.tick;
    t_tick.listed = false;
    t_tick.listing_busy = false;
}

ProcTick::~ProcTick() {
    if (--t_tick.depth > 0) return;
    t_tick.listed = false;
    for (auto it = t_tick.pids.begin(); it != t_tick.pids.end();)
        it = t_tick.tick - it->second.last_tick > kKeepTicks ? t_tick.pids.erase(it) : std::next(it);
}

uint64_t ProcTick::stat_reads() { return t_tick.stat_reads; }
uint64_t ProcTick::exe_reads() { return t_tick.exe_reads; }
uint64_t ProcTick::listings() { return t_tick.listings; }

bool parse_task_stat(const char* text, size_t len, TaskStat& out) {
    const char* end = text + len;
    const char* p = text;
    int64_t pid;
    if (!parse_i64(p, end, pid)) return false;
    const char* open = static_cast<const char*>(memchr(p, '(', end - p));
    if (!open) return false;
    // The name may hold blanks and ')': it ends at the last ')'.
    const char* close = nullptr;
    for (const char* q = end; q > open + 1;) {
        if (*--q == ')') { close = q; break; }
    }
    if (!close) return false;
    size_t n = static_cast<size_t>(close - open - 1);
    if (n >= sizeof out.name) n = sizeof out.name - 1;
    memcpy(out.name, open + 1, n);
    out.name[n] = '\0';
    out.pid = static_cast<int32_t>(pid);
    p = close + 1;
    skip_blanks(p, end);
    if (p >= end) return false;
    out.state = *p++;
    // Fields 4 onwards, numbered as proc(5) numbers them.
    int64_t v[40] = {};
    for (int field = 4; field <= 39; ++field) {
        if (!parse_i64(p, end, v[field])) {
            if (field <= 24) return false;  // older kernels end early
            break;
        }
    }
    out.ppid = static_cast<int32_t>(v[4]);
    out.pgrp = static_cast<int32_t>(v[5]);
    out.session = static_cast<int32_t>(v[6]);
    out.tty = static_cast<int32_t>(v[7]);
    out.flags = static_cast<uint64_t>(v[9]);
    out.minflt = static_cast<uint64_t>(v[10]);
    out.majflt = static_cast<uint64_t>(v[12]);
    out.utime_ticks = static_cast<uint64_t>(v[14]);
    out.stime_ticks = static_cast<uint64_t>(v[15]);
    out.priority = v[18];
    out.nice = v[19];
    out.num_threads = v[20];
    out.start_ticks = static_cast<uint64_t>(v[22]);
    out.vsize_bytes = static_cast<uint64_t>(v[23]);
    out.rss_pages = static_cast<uint64_t>(v[24]);
    out.nswap = static_cast<uint64_t>(v[36]);
    out.processor = static_cast<int32_t>(v[39]);
    return true;
}

bool is_kernel_thread(const TaskStat& st) {
    constexpr uint64_t kPfKthread = 0x00200000;
    return (st.flags & kPfKthread) != 0;
}

bool parse_task_status(const char* text, size_t len, TaskStatus& out) {
    const char* end = text + len;
    out = TaskStatus{};
    if (const char* p = find_key(text, end, "Uid:")) {
        int64_t id[4];
        int i = 0;
        while (i < 4 && parse_i64(p, end, id[i])) ++i;
        if (i == 4) {
            for (int k = 0; k < 4; ++k) out.uid[k] = static_cast<int32_t>(id[k]);
            out.has_uid = true;
        }
    }
    if (const char* p = find_key(text, end, "VmStk:")) out.has_stack = parse_u64(p, end, out.stack_kb);
    return out.has_uid;
}

namespace {
bool read_stat_file(int pid, int tid, TaskStat& out, const char* root) {
    ++t_tick.stat_reads;
    return read_task_file(pid, tid, "stat", root) && parse_task_stat(t_buf.data(), t_buf.size(), out);
}
}  // namespace

bool read_task_stat(int pid, int tid, TaskStat& out, const char* root) {
    if (tid != 0 || t_tick.depth == 0) return read_stat_file(pid, tid, out, root);
    const TaskStat* st = tick_stat(tick_record(pid), pid, root);
    if (!st) return false;
    out = *st;
    return true;
}

namespace {
bool read_status_file(int pid, TaskStatus& out, const char* root) {
    return read_task_file(pid, 0, "status", root) && parse_task_status(t_buf.data(), t_buf.size(), out);
}
}  // namespace

bool read_task_status(int pid, TaskStatus& out, const char* root) {
    if (t_tick.depth == 0) return read_status_file(pid, out, root);
    PidReading& r = tick_record(pid);
    if (r.status_tick != t_tick.tick) {
        r.status_tick = t_tick.tick;
        r.status_ok = read_status_file(pid, r.status, root);
    }
    if (r.status_ok) out = r.status;
    return r.status_ok;
}

bool read_task_io(int pid, int tid, uint64_t& read_bytes, uint64_t& write_bytes, const char* root) {
    if (!read_task_file(pid, tid, "io", root)) return false;
    const char* end = t_buf.data() + t_buf.size();
    const char* r = find_key(t_buf.data(), end, "read_bytes:");
    const char* w = find_key(t_buf.data(), end, "write_bytes:");
    return r && w && parse_u64(r, end, read_bytes) && parse_u64(w, end, write_bytes);
}

bool read_cmdline(int pid, Buffer& out, const char* root) {
    char path[kPath];
    return task_path(path, pid, 0, "cmdline", root) && read_file(path, out);
}

namespace {
long read_exe_link(int pid, char* buf, size_t size, const char* root) {
    char path[kPath];
    if (!task_path(path, pid, 0, "exe", root)) return -1;
    ++t_tick.exe_reads;
    return static_cast<long>(::readlink(path, buf, size));
}
}  // namespace

long read_exe_path(int pid, char* buf, size_t size, const char* root) {
    if (t_tick.depth == 0) return read_exe_link(pid, buf, size, root);
    PidReading& r = tick_record(pid);
    const TaskStat* st = tick_stat(r, pid, root);
    if (!st) return -1;  // gone: nothing to remember
    if (!r.exe_known || r.exe_start_ticks != st->start_ticks || r.exe_name != st->name) {
        char link[kPath];
        const long n = read_exe_link(pid, link, sizeof link, root);
        r.exe_known = true;
        r.exe_ok = n >= 0;
        r.exe_start_ticks = st->start_ticks;
        r.exe_name = st->name;
        r.exe_path.assign(link, n >= 0 ? static_cast<size_t>(n) : 0);
    }
    return r.exe_ok ? copy_out(r.exe_path, buf, size) : -1;
}

bool find_map_line(int pid, const std::function<bool(std::string_view)>& fn, const char* root) {
    // A buffer of its own: fn may call the other readers.
    thread_local Buffer maps;
    char path[kPath];
    if (!task_path(path, pid, 0, "maps", root) || !read_file(path, maps)) return false;
    std::string_view rest = maps.view();
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (fn(line)) return true;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return false;
}

namespace {

// What tells one /etc/passwd from the next: editors and account tools write a
// new file and rename it, an edit in place changes the size or the times.
struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileIdentity& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileIdentity identity_of(const char* path) {
    FileIdentity id;
    struct stat st;
    if (::stat(path, &st) != 0) return id;
    id = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return id;
}

struct UserNames {
    std::unordered_map<uint32_t, std::string> names;  // "" for a uid without an account
    FileIdentity passwd;
    uint32_t checked_tick = 0;
    uint64_t lookups = 0;
};
thread_local UserNames t_users;

// The accounts are looked up through the system's name service, which is the
// file itself on the hosts the agent runs on.
constexpr const char* kPasswd = "/etc/passwd";

void forget_names_of_old_passwd() {
    if (t_tick.depth > 0 && t_users.checked_tick == t_tick.tick) return;
    t_users.checked_tick = t_tick.depth > 0 ? t_tick.tick : 0;
    const FileIdentity now = identity_of(kPasswd);
    if (now == t_users.passwd) return;
    t_users.passwd = now;
    t_users.names.clear();
}

std::string look_up_user(uint32_t uid) {
    ++t_users.lookups;
    long room = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> area(room > 0 ? static_cast<size_t>(room) : 16384);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, area.data(), area.size(), &found);
        if (rc == ERANGE && area.size() < (1u << 20)) {
            area.resize(area.size() * 2);
            continue;
        }
        return rc == 0 && found && found->pw_name ? found->pw_name : "";
    }
}

}  // namespace

const std::string& user_name(uint32_t uid) {
    forget_names_of_old_passwd();
    auto it = t_users.names.find(uid);
    if (it == t_users.names.end()) it = t_users.names.emplace(uid, look_up_user(uid)).first;
    return it->second;
}

uint64_t user_lookups() { return t_users.lookups; }

int64_t boot_time(const char* root) {
    static std::atomic<int64_t> live_btime{-1};
    const bool live = strcmp(root, "/") == 0;
    if (live) {
        int64_t cached = live_btime.load(std::memory_order_relaxed);
        if (cached >= 0) return cached;
    }
    char path[kPath];
    Buffer buf;
    int64_t btime = 0;
    if (make_path(path, sizeof path, root, "/proc/stat") && read_file(path, buf)) {
        const char* end = buf.data() + buf.size();
        if (const char* p = find_key(buf.data(), end, "btime")) parse_i64(p, end, btime);
    }
    if (live && btime > 0) live_btime.store(btime, std::memory_order_relaxed);
    return btime;
}

long clock_ticks_per_second() {
    static const long hz = [] {
        long v = sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    return hz;
}

int current_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

ProcDir::ProcDir(const char* root) {
    const bool tick_root = t_tick.depth > 0 && strcmp(root, plat::root()) == 0;
    if (tick_root && t_tick.listed && t_tick.listing_root == root) {
        listed_ = &t_tick.listing;
        ok_ = true;
        return;
    }
    char path[kPath];
    dir_ = make_path(path, sizeof path, root, "/proc") ? opendir(path) : nullptr;
    ok_ = dir_ != nullptr;
    if (!ok_) return;
    ++t_tick.listings;
    // A walk that another one interrupts, or that stops early, is not kept.
    if (tick_root && !t_tick.listing_busy) {
        t_tick.listing_busy = true;
        t_tick.listed = false;
        t_tick.listing.clear();
        t_tick.listing_root = root;
        recording_ = &t_tick.listing;
    }
}

ProcDir::~ProcDir() {
    if (recording_) t_tick.listing_busy = false;
    if (dir_) closedir(static_cast<DIR*>(dir_));
}

int ProcDir::next() {
    if (listed_) return at_ < listed_->size() ? (*listed_)[at_++] : -1;
    if (!dir_) return -1;
    while (dirent* e = readdir(static_cast<DIR*>(dir_)))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
            const int pid = atoi(e->d_name);
            if (recording_) recording_->push_back(pid);
            return pid;
        }
    if (recording_) {
        t_tick.listed = true;
        t_tick.listing_busy = false;
        recording_ = nullptr;
    }
    return -1;
}

bool for_each_task(int pid, const std::function<void(int)>& fn, const char* root) {
    char path[kPath];
    if (!make_path(path, sizeof path, root, "/proc/%d/task", pid)) return false;
    agent_utils::DirPtr d(opendir(path));
    if (!d) return false;
    while (dirent* e = readdir(d.get()))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fn(atoi(e->d_name));
    return true;
}

}  // namespace plat
