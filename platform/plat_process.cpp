#include "platform/plat_process.h"

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <fcntl.h>
#include <iterator>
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

bool read_task_file(int pid, int tid, const char* file, const char* root) {
    char path[kPath];
    return task_path(path, pid, tid, file, root) && read_file(path, t_buf);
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

struct ExeReading {
    uint64_t start_ticks;
    std::string name;   // the stat line's name when the link was read
    std::string path;
    bool ok;
    uint32_t last_tick;
};

// The readings of the tick open on this thread.
struct TickReadings {
    int depth = 0;
    uint32_t tick = 0;
    std::unordered_map<int, TaskStat> stats;   // pid -> reading of this tick
    std::unordered_map<int, bool> missing;     // pid -> stat line unreadable this tick
    std::unordered_map<int, ExeReading> exes;  // kept across ticks
    uint64_t stat_reads = 0;
    uint64_t exe_reads = 0;
};
thread_local TickReadings t_tick;

// Ticks an executable path is kept without being asked for.
constexpr uint32_t kExeKeepTicks = 8;

bool read_stat_file(int pid, int tid, TaskStat& out, const char* root);

const TaskStat* tick_stat(int pid, const char* root) {
    auto hit = t_tick.stats.find(pid);
    if (hit != t_tick.stats.end()) return &hit->second;
    if (t_tick.missing.count(pid)) return nullptr;
    TaskStat st;
    if (!read_stat_file(pid, 0, st, root)) {
        t_tick.missing.emplace(pid, true);
        return nullptr;
    }
    return &t_tick.stats.emplace(pid, st).first->second;
}

long copy_out(const std::string& path, char* buf, size_t size) {
    const size_t n = path.size() < size ? path.size() : size;
    memcpy(buf, path.data(), n);
    return static_cast<long>(n);
}

}  // namespace

ProcTick::ProcTick() {
    if (t_tick.depth++ > 0) return;
    ++t_tick.tick;
    t_tick.stats.clear();
    t_tick.missing.clear();
}

ProcTick::~ProcTick() {
    if (--t_tick.depth > 0) return;
    t_tick.stats.clear();
    t_tick.missing.clear();
    for (auto it = t_tick.exes.begin(); it != t_tick.exes.end();)
        it = t_tick.tick - it->second.last_tick > kExeKeepTicks ? t_tick.exes.erase(it) : std::next(it);
}

uint64_t ProcTick::stat_reads() { return t_tick.stat_reads; }
uint64_t ProcTick::exe_reads() { return t_tick.exe_reads; }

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
    const TaskStat* st = tick_stat(pid, root);
    if (!st) return false;
    out = *st;
    return true;
}

bool read_task_status(int pid, TaskStatus& out, const char* root) {
    return read_task_file(pid, 0, "status", root) && parse_task_status(t_buf.data(), t_buf.size(), out);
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
    const TaskStat* st = tick_stat(pid, root);
    if (!st) return -1;  // gone: nothing to remember
    auto it = t_tick.exes.find(pid);
    if (it != t_tick.exes.end() && it->second.start_ticks == st->start_ticks && it->second.name == st->name) {
        it->second.last_tick = t_tick.tick;
        return it->second.ok ? copy_out(it->second.path, buf, size) : -1;
    }
    const std::string name = st->name;  // st may move when the link read adds readings
    const uint64_t start = st->start_ticks;
    char link[kPath];
    const long n = read_exe_link(pid, link, sizeof link, root);
    ExeReading& r = t_tick.exes[pid];
    r = ExeReading{start, name, n >= 0 ? std::string(link, static_cast<size_t>(n)) : std::string(), n >= 0,
                   t_tick.tick};
    return r.ok ? copy_out(r.path, buf, size) : -1;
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
    char path[kPath];
    dir_ = make_path(path, sizeof path, root, "/proc") ? opendir(path) : nullptr;
}

ProcDir::~ProcDir() {
    if (dir_) closedir(static_cast<DIR*>(dir_));
}

int ProcDir::next() {
    if (!dir_) return -1;
    while (dirent* e = readdir(static_cast<DIR*>(dir_)))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') return atoi(e->d_name);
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
