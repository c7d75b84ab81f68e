#include "foundation/qn_owners.h"
#include "foundation/qn_utils.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/qn_config.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_path_utils.h"

namespace {

constexpr const char* kHiddenMarker = ".varnik-";

using agent_utils::FilePtr;

// Writes text at offset, cut so the whole name stays within the buffer.
void copy_cut(char* buffer, size_t offset, const std::string& text) {
    if (offset + 1 >= kUploadNameSize) return;
    const size_t length = std::min(text.size(), kUploadNameSize - 1 - offset);
    memcpy(buffer + offset, text.data(), length);
    buffer[offset + length] = '\0';
}

// One reading names the entry: seconds and microseconds of the same instant,
// so names sort in the order they were made.
int _buildUploadFileName(char* buffer, const char* prefix) {
    if (!buffer) {
        qn_log(2, 0, "No storage for filename");
        return 0;
    }
    buffer[0] = '\0';
    timeval now{};
    gettimeofday(&now, nullptr);
    tm fields{};
    const time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &fields);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d-H%H-M%M-S%S", &fields);
    char usec[16];
    snprintf(usec, sizeof usec, "%06ld", static_cast<long>(now.tv_usec));
    copy_cut(buffer, 0, std::string(qn_config->DataDir) + "/" + prefix + "varnik-" + when + "-US" + usec);
    return 1;
}

int build_with_suffix(char* buffer, const char* prefix, const char* suffix) {
    if (!_buildUploadFileName(buffer, prefix)) return 0;
    copy_cut(buffer, strlen(buffer), suffix);
    return 1;
}

// Start of the last path component, ignoring trailing slashes.
const char* entry_name(const char* path) {
    const char* end = path + strlen(path);
    while (end > path && end[-1] == '/') --end;
    const char* start = end;
    while (start > path && start[-1] != '/') --start;
    return start;
}

// What a pattern costs the C library's regcomp, measured on the tree it will
// build: "x{m,n}" and "x+" hold copies of x, "?" and "|" add a branch node,
// "*" a loop node, a group a node at each end. Three costs grow past any use:
// - the copies themselves (nodes);
// - the closures: each node keeps the set of nodes it reaches without
//   consuming, so a run of parts that can match nothing ("(){9999}",
//   "a{0,30000}") takes memory by the square of its length;
// - the time to find them: every path of nodes that consume nothing is
//   followed, and where such paths close a loop the results are not kept, so
//   a loop whose body can match nothing inside another such loop, one with a
//   large body, or a run of nested optional branches ("(a|b?|){64}+") takes
//   minutes to hours in a few dozen characters.
// Groups nest only so deep, since regcomp descends once per level. Every
// figure saturates, so no product overflows.
constexpr uint64_t kRegexMaxNodes = 32768;
constexpr uint64_t kRegexMaxClosure = uint64_t{1} << 21;  // entries of all closures
constexpr uint64_t kRegexMaxLoopBody = 256;                // branch nodes in a loop that can match nothing
constexpr uint64_t kRegexMaxPathWork = uint64_t{1} << 22;  // branch nodes times their paths
// Closures that run into a loop that can match nothing are found again from
// every node: their nodes times the square of the largest closure.
constexpr uint64_t kRegexMaxLooseWork = uint64_t{1} << 28;
constexpr uint64_t kRegexMaxDepth = 256;                   // groups open at once
constexpr uint64_t kRegexSaturated = uint64_t{1} << 40;

uint64_t saturating(uint64_t value) { return std::min(value, kRegexSaturated); }
uint64_t add(uint64_t a, uint64_t b) { return saturating(a + b); }
uint64_t times(uint64_t a, uint64_t b) { return a != 0 && b > kRegexSaturated / a ? kRegexSaturated : a * b; }

// A piece of the tree. Closures: entries inside it (closure), nodes reached
// from its entry (entry), and nodes that reach its exit (exiting), whose
// closures go on into what follows. Paths are those that consume nothing:
// through (entry to exit), head (entry to the atoms that consume), and the
// most that start at one node inside and end at the exit (out) or at an atom
// inside (reach).
struct RegexCost {
    uint64_t nodes = 0;
    uint64_t closure = 0;
    uint64_t entry = 0;
    uint64_t exiting = 0;
    uint64_t branches = 0;
    uint64_t through = 1;
    uint64_t head = 0;
    uint64_t out = 0;
    uint64_t reach = 0;
    uint64_t widest = 1;       // the largest closure of one node
    uint64_t widest_exit = 0;  // the largest among the exiting nodes
    uint64_t loose = 0;        // nodes whose closure runs into a loop that can match nothing
    bool entry_loose = false;  // the entry is such a node
    bool empty_loop = false;   // holds a loop whose body can match nothing
    bool refused = false;
};

RegexCost consuming_atom() {
    RegexCost r;
    r.nodes = r.closure = r.entry = r.head = 1;
    r.through = 0;
    return r;
}
// "^", "$", a back-reference, a word boundary or a group's end: one node
// that consumes nothing.
RegexCost empty_atom() {
    RegexCost r;
    r.nodes = r.closure = r.entry = r.exiting = r.branches = r.out = r.widest_exit = 1;
    return r;
}

RegexCost concatenation(const RegexCost& x, const RegexCost& y) {
    RegexCost r;
    r.nodes = add(x.nodes, y.nodes);
    r.closure = add(add(x.closure, y.closure), times(x.exiting, y.entry));
    r.entry = x.through > 0 ? add(x.entry, y.entry) : x.entry;
    r.exiting = y.through > 0 ? add(y.exiting, x.exiting) : y.exiting;
    r.branches = add(x.branches, y.branches);
    r.through = times(x.through, y.through);
    r.head = add(x.head, times(x.through, y.head));
    r.out = std::max(times(x.out, y.through), y.out);
    r.reach = std::max(add(x.reach, times(x.out, y.head)), y.reach);
    const uint64_t into_y = x.exiting > 0 ? add(x.widest_exit, y.entry) : 0;
    r.widest = std::max({x.widest, y.widest, into_y});
    r.widest_exit = y.through > 0 ? std::max(y.widest_exit, into_y) : y.widest_exit;
    r.loose = add(add(x.loose, y.loose), y.entry_loose ? x.exiting : 0);
    r.entry_loose = x.entry_loose || (x.through > 0 && y.entry_loose);
    r.empty_loop = x.empty_loop || y.empty_loop;
    r.refused = x.refused || y.refused;
    return r;
}

// One branch node in front of x and y (y empty for "?").
RegexCost branch_node(const RegexCost& x, const RegexCost& y) {
    RegexCost r = concatenation(x, y);
    r.nodes = add(r.nodes, 1);
    r.entry = add(add(x.entry, y.entry), 1);
    r.closure = add(add(x.closure, y.closure), r.entry);
    r.through = add(x.through, y.through);
    r.exiting = add(add(x.exiting, y.exiting), r.through > 0 ? 1 : 0);
    r.branches = add(r.branches, 1);
    r.head = add(x.head, y.head);
    r.out = std::max({x.out, y.out, r.through});
    r.reach = std::max({x.reach, y.reach, r.head});
    r.widest = std::max({x.widest, y.widest, r.entry});
    r.widest_exit = std::max({x.widest_exit, y.widest_exit, r.through > 0 ? r.entry : 0});
    r.entry_loose = x.entry_loose || y.entry_loose;
    r.loose = add(add(x.loose, y.loose), r.entry_loose ? 1 : 0);
    return r;
}
RegexCost alternative(const RegexCost& x, const RegexCost& y) { return branch_node(x, y); }
RegexCost optional_of(const RegexCost& x) { return branch_node(x, RegexCost{}); }

RegexCost group(const RegexCost& x) { return concatenation(concatenation(empty_atom(), x), empty_atom()); }

// The loop node reaches the body and the exit; the body's exit leads back to it.
RegexCost loop(const RegexCost& x) {
    RegexCost r = optional_of(x);
    r.closure = add(r.closure, times(x.exiting, r.entry));
    r.out = std::max(r.out, add(x.out, 1));
    r.reach = std::max(r.reach, add(x.reach, times(x.out, x.head)));
    if (x.exiting > 0) {
        r.widest = std::max(r.widest, add(x.widest_exit, r.entry));
        r.widest_exit = std::max(r.widest_exit, add(x.widest_exit, r.entry));
    }
    if (x.through > 0) {
        if (x.empty_loop || x.branches > kRegexMaxLoopBody) r.refused = true;
        r.empty_loop = true;
        r.loose = r.nodes;
        r.entry_loose = true;
    }
    return r;
}

// A recursive descent over extended or basic syntax. It only measures: what
// it cannot read (an unclosed bracket, a bad interval) it counts as one atom
// and leaves the error to regcomp.
class RegexMeasure {
   public:
    RegexMeasure(const char* pattern, bool extended) : p_(pattern), extended_(extended) {}
    // False when compiling the pattern would cost more than the bounds allow.
    bool affordable() {
        const RegexCost total = alternation();
        const uint64_t paths = std::max({total.out, total.reach, total.head, total.through});
        return !refused_ && !total.refused && total.nodes <= kRegexMaxNodes && total.closure <= kRegexMaxClosure &&
               times(total.branches, paths) <= kRegexMaxPathWork &&
               times(times(total.loose, total.widest), total.widest) <= kRegexMaxLooseWork;
    }

   private:
    RegexCost alternation() {
        RegexCost total = branch();
        while (at_alternative() && !refused_) {
            p_ += extended_ ? 1 : 2;
            total = alternative(total, branch());
        }
        return total;
    }
    RegexCost branch() {
        RegexCost total;
        while (*p_ && !at_alternative() && !(at_close() && depth_ > 0) && !refused_)
            total = concatenation(total, piece());
        return total;
    }
    RegexCost piece() {
        RegexCost cost = atom();
        uint64_t least = 0, most = 0;
        bool bounded = false;
        while (!refused_ && quantifier(least, most, bounded)) cost = repeat(cost, least, most, bounded);
        return cost;
    }
    RegexCost atom() {
        if (at_open()) {
            // regcomp descends once per open group: deep nesting would
            // overflow its stack, and this measure's.
            if (++depth_ > kRegexMaxDepth) {
                refused_ = true;
                return consuming_atom();
            }
            p_ += extended_ ? 1 : 2;
            RegexCost inner = alternation();
            if (at_close()) p_ += extended_ ? 1 : 2;
            --depth_;
            return group(inner);
        }
        if (at_close()) {  // a close without its open is an ordinary character
            p_ += extended_ ? 1 : 2;
            return consuming_atom();
        }
        if (*p_ == '[') {
            skip_bracket();
            return consuming_atom();
        }
        if (*p_ == '^' || *p_ == '$') {
            ++p_;
            return empty_atom();
        }
        if (*p_ == '\\' && p_[1]) {
            const char c = p_[1];
            p_ += 2;
            return strchr("123456789bB<>`'", c) ? empty_atom() : consuming_atom();
        }
        ++p_;
        return consuming_atom();
    }
    // As regcomp builds them: x{m} is m copies; x{m,} m copies and a loop
    // over one more; x{m,n} m copies, then n-m copies where each optional
    // branch holds all the copies before it, "((x?x)?x)?" ("*" is {0,}, "+"
    // {1,}, "?" {0,1}).
    RegexCost repeat(const RegexCost& x, uint64_t least, uint64_t most, bool bounded) {
        const uint64_t copies = bounded ? std::max<uint64_t>(std::max(most, least), 1) : least + 1;
        copied_ = add(copied_, copies);
        if (times(copies, x.nodes) > kRegexMaxNodes || copied_ > kRegexMaxNodes) {
            refused_ = true;
            return x;
        }
        RegexCost required;
        for (uint64_t i = 0; i < least; ++i) required = concatenation(required, x);
        if (!bounded) return concatenation(required, loop(x));
        RegexCost tail;
        bool has_tail = false;
        for (uint64_t i = least; i < most; ++i) {
            tail = optional_of(has_tail ? concatenation(tail, x) : x);
            has_tail = true;
        }
        return has_tail ? concatenation(required, tail) : (least == 0 ? x : required);
    }
    bool quantifier(uint64_t& least, uint64_t& most, bool& bounded) {
        const char c = *p_;
        if (c == '*') return simple(1, 0, 0, false, least, most, bounded);
        if (extended_ && c == '+') return simple(1, 1, 0, false, least, most, bounded);
        if (extended_ && c == '?') return simple(1, 0, 1, true, least, most, bounded);
        if (!extended_ && c == '\\' && p_[1] == '+') return simple(2, 1, 0, false, least, most, bounded);
        if (!extended_ && c == '\\' && p_[1] == '?') return simple(2, 0, 1, true, least, most, bounded);
        if (extended_ ? c == '{' : (c == '\\' && p_[1] == '{')) return interval(least, most, bounded);
        return false;
    }
    bool simple(int length, uint64_t l, uint64_t m, bool b, uint64_t& least, uint64_t& most, bool& bounded) {
        p_ += length;
        least = l;
        most = m;
        bounded = b;
        return true;
    }
    bool interval(uint64_t& least, uint64_t& most, bool& bounded) {
        const char* q = p_ + (extended_ ? 1 : 2);
        if (!digit_length(q) && *q != ',') return false;
        least = number(q);
        most = least;
        bounded = true;
        if (*q == ',') {
            ++q;
            bounded = digit_length(q) != 0;
            if (bounded) most = number(q);
        }
        if (!extended_) {
            if (*q != '\\') return false;
            ++q;
        }
        if (*q != '}') return false;
        p_ = q + 1;
        return true;
    }
    // regcomp reads an escaped zero inside an interval as the digit.
    static int digit_length(const char* q) {
        if (isdigit(static_cast<unsigned char>(*q))) return 1;
        return q[0] == '\\' && q[1] == '0' ? 2 : 0;
    }
    static uint64_t number(const char*& q) {
        uint64_t value = 0;
        for (int length; (length = digit_length(q)) != 0; q += length)
            value = add(times(value, 10), static_cast<uint64_t>(q[length - 1] - '0'));
        return value;
    }
    // "[", an optional "^", a leading "]" taken as itself, then up to the
    // closing "]", stepping over "[:class:]", "[=e=]" and "[.c.]".
    void skip_bracket() {
        const char* q = p_ + 1;
        if (*q == '^') ++q;
        if (*q == ']') ++q;
        while (*q && *q != ']') {
            if (*q == '[' && (q[1] == ':' || q[1] == '=' || q[1] == '.')) {
                const char kind = q[1];
                const char* end = q + 2;
                while (*end && !(end[0] == kind && end[1] == ']')) ++end;
                if (!*end) break;
                q = end + 2;
                continue;
            }
            ++q;
        }
        p_ = *q == ']' ? q + 1 : q;
    }
    bool at_open() const { return extended_ ? *p_ == '(' : (p_[0] == '\\' && p_[1] == '('); }
    bool at_close() const { return extended_ ? *p_ == ')' : (p_[0] == '\\' && p_[1] == ')'); }
    bool at_alternative() const { return extended_ ? *p_ == '|' : (p_[0] == '\\' && p_[1] == '|'); }

    const char* p_;
    bool extended_;
    bool refused_ = false;
    uint64_t depth_ = 0;
    uint64_t copied_ = 0;  // copies made so far: a bound on the measure's own work
};

bool is_directory(const char* path) {
    struct stat st{};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Linux's fopen letters beyond the first: '+', 'x', 'e'; others ('b') are ignored.
int open_flags(const char* mode) {
    // Close-on-exec always: the agent runs tar, scripts, su and java from any thread.
    int flags = O_LARGEFILE | O_CLOEXEC;
    const bool update = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': flags |= update ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    if (strchr(mode, 'x')) flags |= O_EXCL;
    return flags;
}

}  // namespace

int qn_buildHiddenFileName(char* buffer) { return _buildUploadFileName(buffer, "."); }

namespace agent_utils {

int qn_buildSystemFileName(char* buffer) { return build_with_suffix(buffer, ".", ".sys.json"); }

int qn_buildLogDataFileName(char* buffer, int log_id) {
    if (log_id == -1) return build_with_suffix(buffer, ".", ".bin");
    char suffix[32];
    snprintf(suffix, sizeof suffix, "-%d.bin", log_id);
    return build_with_suffix(buffer, ".", suffix);
}

int qn_buildDiagFileName(char* buffer) { return build_with_suffix(buffer, "", ".diag"); }

int qn_expose_upload_file(const char* path) {
    if (!path) return 0;
    const char* hidden = strstr(entry_name(path), kHiddenMarker);
    if (!hidden) return 0;
    const std::string target = std::string(qn_config->DataDir) + "/" + (hidden + 1);
    if (rename(path, target.c_str()) != 0) return 0;
    // The new name reaches the disk now, so a power cut cannot take it back.
    if (!qn_sync_dir(qn_config->DataDir)) qn_log(2, 0, "could not sync %s (%d)", qn_config->DataDir, errno);
    return 1;
}

int qn_exposeDiagUploadFile(char* path) {
    if (!path) return 0;
    char* last_slash = strrchr(path, '/');
    if (!last_slash) return 0;
    const std::string target = std::string(qn_config->DataDir) + "/" + (last_slash + 1);
    const int result = rename(path, target.c_str()) == 0 ? 0 : -1;
    *last_slash = '\0';
    rmdir(path);  // only an empty bundle directory goes
    return result;
}

int qn_chgrp(const char* path, const char* group) {
    const struct group* entry = getgrnam(group);
    if (!entry) return -1;
    return chown(path, static_cast<uid_t>(-1), entry->gr_gid);
}

namespace {

// On the new directory itself: one that another user swapped for a link
// between the mkdir and here is left alone, its target never changed.
void set_group_and_mode(const char* path, mode_t mode, bool set_group_id, const char* group) {
    if (!group && !set_group_id) return;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const struct group* entry = group ? getgrnam(group) : nullptr;
    // A group that cannot be set is no failure of the call: the directory is there.
    if (entry) (void)!fchown(fd, static_cast<uid_t>(-1), entry->gr_gid);
    if (set_group_id) fchmod(fd, mode | 02000);
    close(fd);
}

}  // namespace

int qn_recursive_mkdir(const char* path, int mode, int set_group_id, const char* group) {
    if (!path) return -1;
    if (is_directory(path)) return 0;
    std::string walk(path);
    if (walk.empty() || walk.back() != '/') walk += '/';
    // The chain must fit the 260-byte buffer whole; a cut path would be a
    // different directory reported as made.
    if (walk.size() > 259) {
        qn_log(2, 0, "Could not create directory %s", path);
        return -1;
    }
    for (size_t i = 1; i < walk.size(); ++i) {
        if (walk[i] != '/') continue;
        walk[i] = '\0';
        const char* prefix = walk.c_str();
        if (!is_directory(prefix)) {
            if (mkdir(prefix, static_cast<mode_t>(mode)) != 0) {
                qn_log(2, 0, "Could not create directory %s", path);
                return -1;
            }
            set_group_and_mode(prefix, static_cast<mode_t>(mode), set_group_id != 0, group);
        }
        walk[i] = '/';
    }
    return 0;
}

int qn_open(const char* path, const char* mode, int permissions) {
    if (!path || !mode) return -1;
    const int flags = open_flags(mode);
    if (flags == -1) return -1;
    return open(path, flags, static_cast<mode_t>(permissions));
}

FILE* qn_fopen(const char* path, const char* mode, int permissions) {
    const int fd = qn_open(path, mode, permissions);
    if (fd == -1) return nullptr;
    FILE* stream = fdopen(fd, mode);
    if (!stream) close(fd);
    return stream;
}

int qn_exec_cmd(const char* command) {
    FILE* pipe = popen(command, "w");
    if (!pipe) {
        qn_log(3, 0, "popen() failed for '%s' : %d", command, errno);
        return -1;
    }
    return pclose(pipe);
}

namespace {

std::atomic<bool (*)()> g_exec_abort{nullptr};

bool exec_aborted() {
    bool (*const aborted)() = g_exec_abort.load(std::memory_order_acquire);
    return aborted && aborted();
}

int stop_child(pid_t child) {
    int status = 0;
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int wait_for(pid_t child, int limit_ms) {
    int status = 0;
    for (int waited = 0; limit_ms == 0 || waited < limit_ms; waited += 20) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (exec_aborted()) {
            qn_log(3, 0, "pid %d stopped for the shut-down", static_cast<int>(child));
            stop_child(child);
            return -1;
        }
        if (done == 0) usleep(20000);
    }
    qn_log(3, 0, "pid %d did not finish within %d ms; stopped", static_cast<int>(child), limit_ms);
    return stop_child(child);
}

}  // namespace

void qn_exec_set_abort(bool (*aborted)()) { g_exec_abort.store(aborted, std::memory_order_release); }

int qn_exec_argv(const char* const* argv, int output_fd, bool quiet_errors, int limit_ms, bool errors_to_output) {
    if (!argv || !argv[0]) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    if (quiet_errors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else if (errors_to_output && output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return wait_for(child, limit_ms);
}

char* qn_getline(char* buffer, int size, FILE* stream) {
    if (!buffer || size < 2 || !stream) return nullptr;  // fgets could never fill a line
    while (fgets(buffer, size, stream)) {
        const size_t length = strlen(buffer);
        if (length <= 1) continue;
        if (buffer[length - 1] == '\n') buffer[length - 1] = '\0';
        return buffer;
    }
    if (ferror(stream)) qn_log(3, 3600, "qn_getline: error reading stream");
    return nullptr;
}

int qn_getProcLine2(const char* path, const char* pattern, char* buffer, int* count, size_t size,
                    const char* pattern2, char* buffer2) {
    if (!path || !pattern || !count || !buffer) return 0;
    FilePtr file(fopen(path, "rbe"));
    if (!file) return 0;
    std::vector<char> line(4096);
    int matched = 0;
    while (qn_getline(line.data(), static_cast<int>(line.size()), file.get())) {
        const char* hit = strstr(line.data(), pattern);
        if (hit) {
            if (matched++ == 0) snprintf(buffer, size, "%s", hit);
            continue;
        }
        const char* hit2 = pattern2 && buffer2 ? strstr(line.data(), pattern2) : nullptr;
        if (hit2) snprintf(buffer2, size, "%s", hit2);
    }
    *count = matched;
    if (fclose(file.release()) != 0) qn_log(2, 0, "qn_getProcLine2:close");
    return matched > 0 ? 1 : 0;
}

int qn_getProcLine(const char* path, const char* pattern, char* buffer, int* count, size_t size) {
    return qn_getProcLine2(path, pattern, buffer, count, size, nullptr, nullptr);
}

int qn_regcomp(regex_t* regex, const char* pattern, int flags) {
    if (!regex || !pattern) return REG_BADPAT;
    if (!RegexMeasure(pattern, (flags & REG_EXTENDED) != 0).affordable()) return REG_ESIZE;
    return regcomp(regex, pattern, flags);
}

const char* qn_version_string() {
    static char banner[260];
    static std::once_flag built;
    std::call_once(built, [] {
        snprintf(banner, sizeof banner, "Quendrel Agent Version %s Build %s%s (Package: %s )", "0.182.0", "98a03621",
                 "", "varnikd");
    });
    return banner;
}

char* qn_combine_path_file(const char* directory, const char* file, const char* alternative) {
    if (!file) file = alternative;
    const size_t length = (directory ? strlen(directory) : 0) + (file ? strlen(file) : 0);
    if (length == 0) return nullptr;
    char* joined = static_cast<char*>(calloc(length + 2, 1));
    if (!joined) return nullptr;
    if (directory)
        snprintf(joined, length + 2, "%s/%s", directory, file ? file : "");
    else
        snprintf(joined, length + 2, "%s", file);
    return joined;
}

}  // namespace agent_utils

void atomicSetUInt32Bits(uint32_t* word, uint32_t bits) {
    if (!word || !bits) return;
    std::atomic_ref<uint32_t> target(*word);
    uint32_t seen = target.load();
    while ((seen & bits) != bits && !target.compare_exchange_weak(seen, seen | bits)) {
    }
}

void atomicClearUInt32Bits(uint32_t* word, uint32_t bits) {
    if (!word || !bits) return;
    std::atomic_ref<uint32_t> target(*word);
    uint32_t seen = target.load();
    while ((seen & bits) != 0 && !target.compare_exchange_weak(seen, seen & ~bits)) {
    }
}
