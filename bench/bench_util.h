// Measuring helpers the benchmarks share: the CPU time of this process, the
// median of a set of runs and this process's private memory.
#pragma once

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/qn_owners.h"

namespace bench_util {

// CPU time of this process (all threads), in seconds.
inline double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Private_Clean + Private_Dirty of this process, in MiB; -1 when unreadable.
inline double private_mib() {
    agent_utils::FilePtr f(std::fopen("/proc/self/smaps_rollup", "r"));
    if (!f) return -1;
    char line[256];
    unsigned long long kb = 0, total = 0;
    while (std::fgets(line, sizeof line, f.get()))
        if (std::sscanf(line, "Private_Clean: %llu kB", &kb) == 1 || std::sscanf(line, "Private_Dirty: %llu kB", &kb) == 1)
            total += kb;
    return static_cast<double>(total) / 1024.0;
}

}  // namespace bench_util
