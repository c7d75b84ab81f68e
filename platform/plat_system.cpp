#include "platform/plat_system.h"

#include <cstring>
#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

namespace plat {

namespace {

constexpr size_t kPath = 4096;

bool read_under(const char* root, const char* rel, Buffer& buf) {
    char path[kPath];
    return make_path(path, sizeof path, root, "%s", rel) && read_file(path, buf);
}

// Calls fn(line) for each line of the text.
template <class Fn>
void each_line(std::string_view text, Fn fn) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// The value after "key<blanks>:" of the first cpuinfo line naming key.
std::string_view cpuinfo_value(std::string_view text, std::string_view key) {
    std::string_view found;
    bool done = false;
    each_line(text, [&](std::string_view line) {
        if (done || line.substr(0, key.size()) != key) return;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view rest = line.substr(key.size(), colon - key.size());
        if (rest.find_first_not_of(" \t") != std::string_view::npos) return;
        found = line.substr(colon + 1);
        while (!found.empty() && (found.front() == ' ' || found.front() == '\t')) found.remove_prefix(1);
        done = true;
    });
    return found;
}

uint64_t khz_file(const char* root, const char* rel) {
    Buffer buf;
    uint64_t v = 0;
    if (!read_under(root, rel, buf)) return 0;
    const char* p = buf.data();
    return parse_u64(p, p + buf.size(), v) ? v : 0;
}

}  // namespace

bool read_cpu_ticks(std::vector<CpuTicks>& out, const char* root) {
    Buffer buf;
    if (!read_under(root, "/proc/stat", buf)) return false;
    each_line(buf.view(), [&](std::string_view line) {
        // "cpuN" lines only; the "cpu" line is the machine's sum.
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') return;
        const char* p = line.data();
        const char* end = p + line.size();
        skip_field(p, end);
        uint64_t f[8] = {};  // user nice system idle iowait irq softirq steal
        for (uint64_t& v : f)
            if (!parse_u64(p, end, v)) break;
        out.push_back({f[3] + f[4], f[0] + f[1], f[2] + f[5] + f[6], f[4]});
    });
    return true;
}

bool read_runnable(uint32_t& runnable, const char* root) {
    Buffer buf;
    if (!read_under(root, "/proc/loadavg", buf)) return false;
    const char* p = buf.data();
    const char* end = p + buf.size();
    skip_field(p, end);
    skip_field(p, end);
    skip_field(p, end);
    uint64_t r;
    if (!parse_u64(p, end, r)) return false;
    runnable = static_cast<uint32_t>(r);
    return true;
}

bool sample_run_queue(uint64_t& updates, uint64_t& runque, const char* root) {
    static uint64_t s_updates = 0;
    static uint64_t s_runque = 0;
    uint32_t runnable;
    if (!read_runnable(runnable, root)) return false;
    s_updates += 1;
    s_runque += runnable > 0 ? runnable - 1 : 0;
    updates = s_updates;
    runque = s_runque;
    return true;
}

int64_t uptime_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return ts.tv_sec;
}

CommandText::CommandText(std::string text) : text_(std::move(text)) {
    // fmemopen refuses a zero size.
    if (text_.empty()) f_ = fopen("/dev/null", "re");
    else f_ = fmemopen(text_.data(), text_.size(), "r");
}

CommandText::~CommandText() {
    if (f_) fclose(f_);
}

std::string swap_listing_text(bool& ok, const char* root) {
    Buffer buf;
    ok = read_under(root, "/proc/swaps", buf);
    return swap_listing_from(ok ? buf.view() : std::string_view());
}

std::string swap_listing_from(std::string_view swaps) {
    std::string text = "swapfile             dev    swaplo   blocks     free\n";
    bool header = true;
    each_line(swaps, [&](std::string_view line) {
        if (header) { header = false; return; }
        const char* p = line.data();
        const char* end = p + line.size();
        skip_blanks(p, end);
        const char* name = p;
        skip_field(p, end);
        std::string_view dev(name, static_cast<size_t>(p - name));
        skip_field(p, end);  // type
        uint64_t size_kb, used_kb;
        if (dev.empty() || !parse_u64(p, end, size_kb) || !parse_u64(p, end, used_kb)) return;
        uint64_t free_kb = used_kb < size_kb ? size_kb - used_kb : 0;
        char row[128];
        snprintf(row, sizeof row, " - 0 %llu %llu\n", static_cast<unsigned long long>(size_kb * 2),
                 static_cast<unsigned long long>(free_kb * 2));
        text.append(dev).append(row);
    });
    return text;
}

std::string isa_listing_text(bool& ok, const char* root) {
    Buffer buf;
    ok = read_under(root, "/proc/cpuinfo", buf);
    return ok ? isa_listing_from(buf.view()) : std::string();
}

std::string isa_listing_from(std::string_view cpuinfo) {
    std::string text = "64-bit " + architecture() + " applications\n";
    std::string_view flags = cpuinfo_value(cpuinfo, "flags");
    std::string line;
    while (!flags.empty()) {
        size_t b = flags.find_first_not_of(' ');
        if (b == std::string_view::npos) break;
        flags.remove_prefix(b);
        size_t e = flags.find(' ');
        std::string_view word = flags.substr(0, e);
        if (!line.empty() && line.size() + 1 + word.size() > 72) {
            text.append("\t").append(line).append("\n");
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line.append(word);
        flags.remove_prefix(word.size());
    }
    if (!line.empty()) text.append("\t").append(line).append("\n");
    return text;
}

std::string load_average_text(bool& ok, const char* root) {
    Buffer buf;
    ok = read_under(root, "/proc/loadavg", buf);
    if (!ok) return {};
    const char* p = buf.data();
    const char* end = p + buf.size();
    std::string text;
    for (int i = 0; i < 3; ++i) {
        skip_blanks(p, end);
        const char* w = p;
        skip_field(p, end);
        text.append(i ? ", " : " ").append(w, static_cast<size_t>(p - w));
    }
    return text + "\n";
}

int32_t processor_clock_mhz(const char* root) {
    uint64_t khz = khz_file(root, "/sys/devices/system/cpu/cpu0/cpufreq/base_frequency");
    if (!khz) khz = khz_file(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (khz) return static_cast<int32_t>(khz / 1000);
    Buffer buf;
    if (!read_under(root, "/proc/cpuinfo", buf)) return 0;
    std::string_view mhz = cpuinfo_value(buf.view(), "cpu MHz");
    const char* p = mhz.data();
    uint64_t v = 0;
    return p && parse_u64(p, p + mhz.size(), v) ? static_cast<int32_t>(v) : 0;
}

Binding binding_query() {
    Binding b{};
    CPU_ZERO(&b.mask);
    b.valid = sched_getaffinity(0, sizeof b.mask, &b.mask) == 0;
    return b;
}

bool binding_set(int cpu) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

bool binding_restore(const Binding& b) {
    return b.valid && sched_setaffinity(0, sizeof b.mask, &b.mask) == 0;
}

uint64_t hrtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::string architecture() {
    utsname u{};
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

bool system_names(SystemNames& out) {
    utsname u{};
    if (uname(&u) != 0) return false;
    out = {u.sysname, u.nodename, u.release, u.version, u.machine};
    return true;
}

bool cpu_brand_of(int index, std::string& brand, std::string& vendor, const char* root) {
    Buffer buf;
    if (index < 0 || !read_under(root, "/proc/cpuinfo", buf)) return false;
    // Entries are separated by blank lines, one per processor in order.
    std::string_view rest = buf.view();
    for (int i = 0;; ++i) {
        while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
        if (rest.empty()) return false;
        const size_t end = rest.find("\n\n");
        const std::string_view entry = rest.substr(0, end);
        if (i == index) {
            brand = cpuinfo_value(entry, "model name");
            vendor = cpuinfo_value(entry, "vendor_id");
            return true;
        }
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end);
    }
}

bool cpu_brand(std::string& brand, std::string& vendor, const char* root) {
    Buffer buf;
    if (!read_under(root, "/proc/cpuinfo", buf)) return false;
    brand = cpuinfo_value(buf.view(), "model name");
    vendor = cpuinfo_value(buf.view(), "vendor_id");
    return true;
}

namespace {

// MemAvailable of meminfo in pages; -1 when it is not there (before Linux 3.14).
long available_pages(const char* root) {
    Buffer buf;
    if (!read_under(root, "/proc/meminfo", buf)) return -1;
    constexpr std::string_view kKey = "MemAvailable:";
    long pages = -1;
    each_line(buf.view(), [&](std::string_view line) {
        if (pages >= 0 || line.substr(0, kKey.size()) != kKey) return;
        const char* p = line.data() + kKey.size();
        const char* end = line.data() + line.size();
        uint64_t kb = 0;
        skip_blanks(p, end);
        if (parse_u64(p, end, kb)) pages = static_cast<long>(kb * 1024 / static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    });
    return pages;
}

}  // namespace

long sysconf_value(int name, const char* root) {
    if (name != _SC_AVPHYS_PAGES) return sysconf(name);
    const long pages = available_pages(root);
    return pages >= 0 ? pages : sysconf(name);
}

}  // namespace plat
