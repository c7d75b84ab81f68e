// Linux readers of host-wide figures: processor ticks, the run-queue
// counters, uptime, the texts of the swap listing, the instruction-set
// listing and the load average, the processor clock, binding and high
// resolution time, architecture, brand and vendor. Used by collection/qn_os.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sched.h>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plat_file.h"

namespace plat {

// Cumulative ticks (of sysconf(_SC_CLK_TCK)) of one processor since boot.
struct CpuTicks {
    uint64_t idle;    // idle + iowait
    uint64_t user;    // user + nice
    uint64_t kernel;  // system + irq + softirq
    uint64_t wait;    // iowait
};
// One entry per "cpuN" line of /proc/stat, in file order; false when unreadable.
bool read_cpu_ticks(std::vector<CpuTicks>& out, const char* root = plat::root());

// The kernel's once-a-second counters: updates counts samples, runque adds the
// runnable threads of each sample (the sampler itself not counted). Each call
// takes one sample; the main thread alone calls it.
bool sample_run_queue(uint64_t& updates, uint64_t& runque, const char* root = plat::root());
// Runnable count of /proc/loadavg ("r/t" field); false when unreadable.
bool read_runnable(uint32_t& runnable, const char* root = plat::root());

// Seconds since boot, suspend time included.
int64_t uptime_seconds();

// sysconf as the target answers it. There free memory includes the page cache
// (the cache list), so its available physical pages are Linux's MemAvailable,
// not the free pages glibc reports. Other names are the system's own.
long sysconf_value(int name, const char* root = plat::root());

// What a command would print, built from Linux sources, readable as a stream.
class CommandText {
public:
    explicit CommandText(std::string text);
    CommandText() = default;
    ~CommandText();
    CommandText(const CommandText&) = delete;
    CommandText& operator=(const CommandText&) = delete;
    FILE* stream() const { return f_; }  // null: the command could not run
private:
    std::string text_;
    FILE* f_ = nullptr;
};

// "swap -l": header line, then one line per device with 512-byte blocks.
std::string swap_listing_text(bool& ok, const char* root = plat::root());
std::string swap_listing_from(std::string_view swaps);
// "isainfo -v": the instruction-set words of processor 0 in lines below 80 columns.
std::string isa_listing_text(bool& ok, const char* root = plat::root());
std::string isa_listing_from(std::string_view cpuinfo);
// "uptime | awk -F: '{print $NF}'": the three load averages.
std::string load_average_text(bool& ok, const char* root = plat::root());

// Clock of processor 0 in MHz; 0 when no source gives it.
int32_t processor_clock_mhz(const char* root = plat::root());

// Binding of the calling thread to processors; restore puts the saved mask back.
struct Binding {
    cpu_set_t mask;
    bool valid;
};
Binding binding_query();
bool binding_set(int cpu);
bool binding_restore(const Binding& b);

// Nanoseconds of a clock that never steps.
uint64_t hrtime_ns();

std::string architecture();
// The five fields uname gives; false when it fails.
struct SystemNames {
    std::string sysname, nodename, release, version, machine;
};
bool system_names(SystemNames& out);
// "model name" and "vendor_id" of the first processor in /proc/cpuinfo.
bool cpu_brand(std::string& brand, std::string& vendor, const char* root = plat::root());
// The same for processor `index` (its "processor" entry in /proc/cpuinfo);
// false when the file or the entry is missing. An absent value is empty.
bool cpu_brand_of(int index, std::string& brand, std::string& vendor, const char* root = plat::root());

}  // namespace plat
