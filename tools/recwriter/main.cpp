// recwriter: write into or inspect the shared segments from the command line.
//   recwriter create                      create or attach 'X' and lay a fresh chain when new
//   recwriter proc PID NAME [CMDLINE]     allocate a PROC record and a THREAD record for it
//   recwriter sockets PID | fnames PID    allocate a SOCKETS or an FNAMES record (4 slots of 40)
//   recwriter ring S|T|U TEXT             append a text record to an attached ring
//   recwriter inspect --json              print the chain, control words and rings
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "recwriter.h"

namespace {

// Whole seconds since 1601, in microseconds, as the library stamps a start time.
uint64_t now_stamp() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return (static_cast<uint64_t>(tv.tv_sec) + 11644473600ull) * 1000000ull;
}

// The start of the process as the library inside it stamps it: boot time plus
// its start after boot, in whole seconds; now when /proc does not tell.
uint64_t start_stamp(int pid) {
    unsigned long long btime = 0, ticks = 0;
    if (FILE* f = fopen("/proc/stat", "re")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "btime %llu", &btime) == 1) break;
        fclose(f);
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    if (FILE* f = fopen(path.c_str(), "re")) {
        char text[1024];
        const size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = '\0';
        // Field 22, counted after the name, which ends at the last ')'.
        if (const char* p = strrchr(text, ')')) {
            p += 2;
            for (int field = 3; field < 22 && p; ++field) {
                p = strchr(p, ' ');
                if (p) ++p;
            }
            if (p) ticks = strtoull(p, nullptr, 10);
        }
    }
    const long hz = sysconf(_SC_CLK_TCK);
    if (btime == 0 || ticks == 0 || hz <= 0) return now_stamp();
    return (btime + ticks / static_cast<unsigned long long>(hz) + 11644473600ull) * 1000000ull;
}

int usage() {
    fprintf(stderr, "usage: recwriter create | proc PID NAME [CMDLINE] | sockets PID | fnames PID | "
                    "ring S|T|U TEXT | inspect --json\n");
    return 2;
}

int proc(recwriter::Segment& x, int argc, char** argv) {
    auto pid = static_cast<int32_t>(strtol(argv[2], nullptr, 10));
    uint64_t st = start_stamp(pid);
    auto p = recwriter::proc_payload(pid, 1, st, argv[3], argc > 4 ? argv[4] : argv[3], 0, 0, 112);
    size_t off = recwriter::allocate(x, recwriter::T_PROC, p, static_cast<uint32_t>(pid), 1, st);
    size_t t = recwriter::allocate(x, recwriter::T_THREAD, recwriter::thread_payload(pid, pid, st),
                                   static_cast<uint32_t>(pid), 1, st);
    printf("{\"pid\":%d,\"tids\":[%d],\"start\":%llu,\"proc\":%zu,\"thread\":%zu}\n", pid, pid,
           static_cast<unsigned long long>(st), off, t);
    return off && t ? 0 : 1;
}

int slots(recwriter::Segment& x, bool sockets, const char* pid_text) {
    auto pid = static_cast<uint32_t>(strtoul(pid_text, nullptr, 10));
    size_t off = recwriter::allocate(x, sockets ? recwriter::T_SOCKETS : recwriter::T_FNAMES,
                                     sockets ? recwriter::sockets_payload() : recwriter::fnames_payload(4, 40), pid, 1,
                                     start_stamp(static_cast<int>(pid)));
    printf("%zu\n", off);
    return off ? 0 : 1;
}

int ring(char letter, const char* text) {
    recwriter::Segment r;
    if (!recwriter::open_segment(letter, recwriter::RING_SIZE, false, &r)) return 1;
    return recwriter::ring_text(r, 2, static_cast<uint32_t>(getpid()), text) ? 0 : 1;
}

int inspect(recwriter::Segment& x) {
    recwriter::Segment rings[3];
    for (int i = 0; i < 3; ++i) recwriter::open_segment(static_cast<char>('S' + i), recwriter::RING_SIZE, false, &rings[i]);
    printf("%s\n", recwriter::inspect_json(x, rings, 3).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string verb = argv[1];
    if (verb == "ring") return argc >= 4 ? ring(argv[2][0], argv[3]) : usage();
    recwriter::Segment x;
    if (!recwriter::open_segment('X', recwriter::X_SIZE, verb == "create", &x)) {
        fprintf(stderr, "segment X not available\n");
        return 1;
    }
    if (verb == "create") {
        if (x.created) recwriter::build_chain(x, {});
        printf("%s\n", x.created ? "created" : "attached");
        return 0;
    }
    if (verb == "proc" && argc >= 4) return proc(x, argc, argv);
    if ((verb == "sockets" || verb == "fnames") && argc >= 3) return slots(x, verb == "sockets", argv[2]);
    if (verb == "inspect" && argc >= 3 && strcmp(argv[2], "--json") == 0) return inspect(x);
    return usage();
}
