// The minimal reader the benchmarks compare the agent with: what a process
// monitor that reads /proc with plain open/read must do for one collection of
// the host, its processes and their threads. Shared by collect_tick_bench and
// the minimal_reader program that whole_agent.sh runs beside the agent.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace minimal_reader {

inline bool read_all(const char* path, std::vector<char>& buf) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t used = 0;
    for (;;) {
        if (used == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n = read(fd, buf.data() + used, buf.size() - used);
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        if (used < buf.size()) break;  // a short read: the end of a /proc file
    }
    close(fd);
    return used > 0;
}

inline std::vector<int> numbers_in(const char* path) {
    std::vector<int> out;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(atoi(e->d_name));
        closedir(d);
    }
    return out;
}

inline constexpr const char* kHostFiles[] = {"/proc/stat",    "/proc/meminfo",   "/proc/loadavg",
                                             "/proc/uptime",  "/proc/swaps",     "/proc/diskstats",
                                             "/proc/self/mounts", "/proc/net/dev"};

// One collection: the host files, then five files of each process and the
// stat line of each of its threads. Returns the files read.
inline size_t collect() {
    static std::vector<char> buf(8192);
    size_t files = 0;
    for (const char* f : kHostFiles) files += read_all(f, buf);
    char path[96];
    for (int pid : numbers_in("/proc")) {
        for (const char* f : {"stat", "statm", "status", "cmdline", "io"}) {
            snprintf(path, sizeof path, "/proc/%d/%s", pid, f);
            files += read_all(path, buf);
        }
        snprintf(path, sizeof path, "/proc/%d/task", pid);
        for (int tid : numbers_in(path)) {
            snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
            files += read_all(path, buf);
            snprintf(path, sizeof path, "/proc/%d/task", pid);
        }
    }
    return files;
}

}  // namespace minimal_reader
