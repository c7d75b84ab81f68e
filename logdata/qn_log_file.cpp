#include "logdata/qn_log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <libgen.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/qn_config.h"
#include "foundation/ccronexpr.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_scan_dir.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_time_util.h"
#include "foundation/qn_utils.h"
#include "foundation/qn_owners.h"
#include "logdata/qn_log_data_json.h"
#include "logdata/qn_log_monitor.h"

extern char** environ;

namespace {

// Wall-clock milliseconds since 1970, the time base of the schedule.
// (time() reads a coarser clock that may still show the second before.)
int64_t unix_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

constexpr const char* kRotatedCopyName = "(-[[:digit:]]{8})|(\\.[[:digit:]]+)(\\.(gz|bz2))?$";
constexpr const char* kRotatedSuffix = "^(-[[:digit:]]{8}|\\.[01])(\\.(gz|bz2))?$";
constexpr uint64_t kPassBudgetMs = 59000;
constexpr int kClockCheckLines = 50;
constexpr int kLineBuffer = 4096;

struct CompiledRegex {
    regex_t regex;
    bool ok = false;
};
CompiledRegex g_copy_name;
CompiledRegex g_rotated_suffix;
std::once_flag g_regexes_compiled;

void compile(CompiledRegex& target, const char* pattern, int flags) {
    const int rc = regcomp(&target.regex, pattern, flags);
    target.ok = rc == 0;
    if (target.ok) return;
    char message[1024];
    regerror(rc, &target.regex, message, sizeof message);
    qn_log(2, 0, "invalid regular expression \"%s\": %s", pattern, message);
}

void compile_regexes() {
    std::call_once(g_regexes_compiled, [] {
        compile(g_copy_name, kRotatedCopyName, REG_EXTENDED | REG_NOSUB | REG_NEWLINE);
        compile(g_rotated_suffix, kRotatedSuffix, REG_EXTENDED | REG_NOSUB);
        if (!g_rotated_suffix.ok) qn_log(2, 0, "bad rotate data filter");
    });
}

bool matches(const CompiledRegex& r, const char* text) { return r.ok && regexec(&r.regex, text, 0, nullptr, 0) == 0; }

using agent_utils::DirPtr;

bool has_wildcard(const char* text) { return strpbrk(text, "*?") != nullptr; }

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_multi_file_source(const log_data& source) {
    return has_wildcard(source.source) || is_directory(source.source);
}

// The directory of a directory or pattern source, and its name pattern (empty: every name).
struct SourceDir {
    std::string dir;
    std::string pattern;
};
SourceDir source_dir(const log_data& source) {
    if (!has_wildcard(source.source)) return {source.source, ""};
    std::string a(source.source), b(source.source);
    return {dirname(a.data()), basename(b.data())};
}

std::string dir_of(const char* path) {
    std::string copy(path);
    return dirname(copy.data());
}
std::string base_of(const char* path) {
    std::string copy(path);
    return basename(copy.data());
}

// ---- reading -----------------------------------------------------------------

// A stream of a file's bytes: the file itself, or a decompressor's output.
class LineStream {
public:
    LineStream() = default;
    ~LineStream() { close(); }
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    bool open(const char* path, bool* too_short);
    FILE* get() const { return stream_; }
    bool piped() const { return child_ > 0; }
    // Closes, waiting for a decompressor; false when that failed (logged).
    bool close();

private:
    bool spawn(const char* program, const char* path);
    FILE* stream_ = nullptr;
    pid_t child_ = 0;
};

bool LineStream::open(const char* path, bool* too_short) {
    *too_short = false;
    stream_ = fopen(path, "re");
    if (!stream_) {
        qn_log(2, 0, "scan_file: fopen: %s", path);
        return false;
    }
    unsigned char magic[3];
    if (fread(magic, 1, sizeof magic, stream_) < sizeof magic) {
        *too_short = true;
        close();
        return false;
    }
    const bool gzip = magic[0] == 0x1F && magic[1] == 0x8B;
    const bool bzip2 = memcmp(magic, "BZh", 3) == 0;
    if (!gzip && !bzip2) {
        rewind(stream_);
        return true;
    }
    fclose(stream_);
    stream_ = nullptr;
    return spawn(gzip ? "gunzip" : "bunzip2", path);
}

// The program runs without a shell, the path its own argument.
bool LineStream::spawn(const char* program, const char* path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        qn_log(2, 0, "scan_file: popen: can't invoke \"%s -c %s\"", program, path);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-c"), const_cast<char*>(path), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        qn_log(2, 0, "scan_file: popen: can't invoke \"%s -c %s\"", program, path);
        return false;
    }
    child_ = pid;
    stream_ = fdopen(fds[0], "r");
    if (!stream_) ::close(fds[0]);
    return stream_ != nullptr;
}

bool LineStream::close() {
    bool ok = true;
    if (stream_ && fclose(stream_) != 0 && !child_) {
        qn_log(2, 0, "fclose: %s", strerror(errno));
        ok = false;
    }
    stream_ = nullptr;
    if (child_ > 0) {
        int status = 0;
        pid_t rc;
        while ((rc = waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (rc < 0) {
            qn_log(2, 0, "scan_file: pclose: %s", strerror(errno));
            ok = false;
        }
        child_ = 0;
    }
    return ok;
}

// Lines of a stream through a block buffer of its own. next() gives the next
// line of at least two characters (newline counted), without its newline; a
// longer line comes in pieces of size - 1 bytes. *consumed counts every byte
// taken, skipped empty lines included, so positions stay exact even for lines
// that hold NUL bytes.
class LineReader {
public:
    explicit LineReader(FILE* stream) : stream_(stream), block_(kBlockSize) {}

    bool next(char* out, int size, size_t* consumed) {
        *consumed = 0;
        for (;;) {
            const size_t n = piece(out, static_cast<size_t>(size) - 1);
            if (n == 0) return false;
            *consumed += n;
            if (n < 2) continue;
            out[out[n - 1] == '\n' ? n - 1 : n] = '\0';
            return true;
        }
    }
    // Passes over count bytes (fewer at the end of the stream).
    void skip(int64_t count) {
        while (count > 0 && fill()) {
            const size_t take = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(end_ - pos_)));
            pos_ += take;
            count -= static_cast<int64_t>(take);
        }
    }

private:
    static constexpr size_t kBlockSize = 65536;
    bool fill() {
        if (pos_ < end_) return true;
        pos_ = 0;
        end_ = fread(block_.data(), 1, block_.size(), stream_);
        return end_ > 0;
    }
    // Up to `room` bytes, ending with the first newline.
    size_t piece(char* out, size_t room) {
        size_t n = 0;
        while (n < room && fill()) {
            const size_t want = std::min(end_ - pos_, room - n);
            const char* from = block_.data() + pos_;
            const void* newline = memchr(from, '\n', want);
            const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - from) + 1 : want;
            memcpy(out + n, from, take);
            n += take;
            pos_ += take;
            if (newline) break;
        }
        return n;
    }
    FILE* stream_;
    std::vector<char> block_;
    size_t pos_ = 0, end_ = 0;
};

// The line count would find the position again in a stream that cannot seek
// for a file read from its first line; but a position taken at the end of a
// file that existed at start-up has line_no 1: only the byte count says where
// it is, so the bytes already taken are passed over.
void position_stream(LineStream& in, LineReader& reader, log_data* entry) {
    if (entry->read_offset == 0) return;
    if (!in.piped() && fseeko(in.get(), entry->read_offset, SEEK_SET) == 0) return;
    qn_log(3, 3600, "**** Can't seek!");
    reader.skip(entry->read_offset);
}

// ---- rotation --------------------------------------------------------------------

// The rotated copy to finish: the one that still is the file whose position was
// kept (same inode); else the smallest name, as for a compressed or copied copy.
std::string rotated_copy(const char* path, uint64_t saved_inode) {
    const std::string dir = dir_of(path), base = base_of(path);
    DirPtr d(opendir(dir.c_str()));
    if (!d) return "";
    std::string smallest, same_inode;
    while (const dirent* de = readdir(d.get())) {
        const char* name = de->d_name;
        if (strncmp(name, base.c_str(), base.size()) != 0 || strlen(name) <= base.size()) continue;
        if (!matches(g_rotated_suffix, name + base.size())) continue;
        if (smallest.empty() || strcmp(name, smallest.c_str()) < 0) smallest = name;
        struct stat st;
        const std::string candidate = dir + "/" + name;
        if (same_inode.empty() && stat(candidate.c_str(), &st) == 0 && st.st_ino == saved_inode) same_inode = name;
    }
    const std::string& chosen = same_inode.empty() ? smallest : same_inode;
    return chosen.empty() ? "" : dir + "/" + chosen;
}

void follow_file(_LogUploadFile* file, log_data* entry, int* full, uint64_t deadline_ms) {
    struct stat st;
    if (stat(entry->source, &st) != 0) {
        qn_log(3, 0, "LogData : [%s] File does not exist.", entry->source);
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    upload_file_set_name(file, entry->source);
    if (st.st_ino == entry->inode && st.st_size >= entry->read_offset) {
        _scan_file(file, entry->source, entry, full, deadline_ms);
        return;
    }
    // Rotated or truncated. An entry that never had a file has no lines to finish.
    if (entry->inode != 0) {
        const std::string copy = rotated_copy(entry->source, entry->inode);
        if (!copy.empty()) _scan_file(file, copy.c_str(), entry, full, deadline_ms);
    }
    entry->read_offset = 0;
    entry->inode = st.st_ino;
    entry->line_no = 1;
    _scan_file(file, entry->source, entry, full, deadline_ms);
}

void follow_source(_LogUploadFile* file, log_data& source, int* full, uint64_t deadline_ms) {
    if (!upload_file_set_log(file, source.id)) {
        qn_log(2, 0, "Couldn't set log for log_data_thread");
        return;
    }
    if (!is_multi_file_source(source)) {
        follow_file(file, &source, full, deadline_ms);
        return;
    }
    for (log_data* child = source.children; child; child = child->next_sibling)
        follow_file(file, child, full, deadline_ms);
}

void add_initial_entries(log_data& source) {
    if (!is_multi_file_source(source)) {
        _log_data_init(&source, 1);
        return;
    }
    const SourceDir where = source_dir(source);
    dirent** names = nullptr;
    const int n = scandir(where.dir.c_str(), &names, nullptr, alphasort);
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
        _new_log_file_entry(&source, names[i]->d_name, 1);
        free(names[i]);
    }
    free(names);
    source.watch_id = agent_utils::qn_os_notify_add(0, &source, 0);
}

// Sleeps until the wall-clock second `when`; a stop ends the sleep at once.
void sleep_until(time_t when) {
    for (;;) {
        const uint64_t now_ms = static_cast<uint64_t>(unix_ms());
        const uint64_t target_ms = static_cast<uint64_t>(when) * 1000;
        if (now_ms >= target_ms || qn_log_should_thread_stop()) return;
        qn_log_thread_wait(-1, target_ms - now_ms);
    }
}

}  // namespace

// ---- entries -----------------------------------------------------------------

int _log_data_init(log_data* entry, int at_start) {
    entry->line_no = 1;
    struct stat st;
    if (stat(entry->source, &st) != 0) {
        if (errno == ENOENT)
            qn_log(3, 0, "configured log %s doesn't exist", entry->source);
        else
            qn_log(4, 0, "init state: stat %s", entry->source);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) return 1;
    entry->inode = st.st_ino;
    entry->read_offset = at_start ? st.st_size : 0;
    return 1;
}

int _new_log_file_entry(log_data* source, const char* name, int at_start) {
    compile_regexes();
    if (!source || !name || name[0] == '.') return 0;
    const SourceDir where = source_dir(*source);
    char path[260];
    if (snprintf(path, sizeof path, "%s/%s", where.dir.c_str(), name) >= static_cast<int>(sizeof path)) return 0;
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return 0;
    if (matches(g_copy_name, name)) return 0;
    if (!where.pattern.empty() && fnmatch(where.pattern.c_str(), name, FNM_PATHNAME) != 0) return 0;
    for (const log_data* child = source->children; child; child = child->next_sibling)
        if (strcmp(child->source, path) == 0) return 0;
    auto* child = static_cast<log_data*>(calloc(1, sizeof(log_data)));
    if (!child) {
        qn_log(2, 0, "calloc");
        return 0;
    }
    child->id = source->id;
    child->type = source->type;
    child->limit = source->limit;
    qn_copy_text(child->filter, source->filter);
    qn_copy_text(child->source, path);
    child->has_filter = strcmp(child->filter, ".") != 0;
    if (child->has_filter && !parse_filter(&child->filter_regex, child->filter)) {
        free(child);
        return 0;
    }
    _log_data_init(child, at_start);
    child->next_sibling = source->children;
    source->children = child;
    return 1;
}

bool _new_log_file_entry_created(log_data* source, const char* name) {
    // The watcher also reports names found in subdirectories; only files that
    // really stand in the source's own directory become entries.
    const SourceDir where = source_dir(*source);
    struct stat st;
    const std::string path = where.dir + "/" + name;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return _new_log_file_entry(source, name, 0) == 1;
}

bool _remove_log_file_entry(log_data* source, const char* path) {
    if (!source || !path) return false;
    for (log_data** link = &source->children; *link; link = &(*link)->next_sibling) {
        log_data* child = *link;
        if (strcmp(child->source, path) != 0) continue;
        *link = child->next_sibling;
        release_log_filter(child);
        free(child);
        return true;
    }
    return false;
}

void _scan_file(_LogUploadFile* file, const char* path, log_data* entry, int* full, uint64_t deadline_ms) {
    LineStream in;
    bool too_short = false;
    if (!in.open(path, &too_short)) return;
    char buffer[kLineBuffer];
    LineReader reader(in.get());
    position_stream(in, reader, entry);
    qn_log(4, 0, "LogData : [%s] Continuing from position %d", path, static_cast<int>(entry->read_offset));
    const int64_t first_offset = entry->read_offset;
    const uint64_t first_line = entry->line_no;
    bool stopped = false;
    size_t size = 0;
    for (int n = 1;; ++n) {
        if ((n - 1) % kClockCheckLines == 0 && qni_time_monotonic_ms() >= deadline_ms) {
            qn_log(2, 0, "_scan_file(): out of time, %d", n);
            stopped = true;
            size = 0;
            break;
        }
        if (!reader.next(buffer, kLineBuffer, &size)) break;
        *full = upload_file_out_of_space(file, entry->limit, static_cast<int>(size));
        if (*full) {
            qn_log(2, 0, "_scan_file(): out of space");
            stopped = true;
            break;
        }
        entry->read_offset += static_cast<int64_t>(size);
        ++entry->line_no;
        if (filter_allows_contents(entry, buffer)) upload_file_add_event(file, buffer, static_cast<int>(size));
    }
    if (stopped && qn_config->KeepLogFilesCurrent) {
        // Keeping up matters more here than the lines that did not fit.
        do {
            entry->read_offset += static_cast<int64_t>(size);
            if (size) ++entry->line_no;
        } while (reader.next(buffer, kLineBuffer, &size));
    }
    in.close();
    qn_log(4, 0, "LogData : [%s] Read %d bytes (%d lines)", path, static_cast<int>(entry->read_offset - first_offset),
           static_cast<int>(entry->line_no - first_line));
}

// ---- the thread --------------------------------------------------------------

void qn_log_file_setup() {
    compile_regexes();
    if (agent_utils::qn_os_notify_init(_new_log_file_entry_created, _remove_log_file_entry) < 0) {
        qn_log(2, 0,
               "qn_os_notify_init fails; we will have to poll for new files: is the kernel configured to use notify?");
    }
    for (log_data& source : qn_log_monitor().log_sources)
        if (source.type == LOG_TYPE_FILE) add_initial_entries(source);
}

void qn_log_file_pass(int* full) {
    _LogUploadFile* file = upload_file_create(-1);
    if (!file) qn_log(2, 0, "Couldn't create upload file for log_data_thread");
    const uint64_t deadline_ms = qni_time_monotonic_ms() + kPassBudgetMs;
    *full = 0;
    agent_utils::qn_os_notify_poll(0);
    for (log_data& source : qn_log_monitor().log_sources)
        if (source.type == LOG_TYPE_FILE) follow_source(file, source, full, deadline_ms);
    upload_file_publish(&file);
}

void qn_log_file_teardown() {
    for (log_data& source : qn_log_monitor().log_sources) {
        if (source.type != LOG_TYPE_FILE || source.watch_id <= 0) continue;
        if (agent_utils::qn_os_notify_rm(0, &source) < 0)
            qn_log(3, 0, "qn_os_notify_rm failed when shutting down thread");
    }
}

void* qn_log_file_thread(void*) {
    cron_expr* raw = nullptr;
    std::unique_ptr<char, decltype(&free)> text(qn_log_cron_interval_calc(60, &raw, 0), free);
    std::unique_ptr<cron_expr, decltype(&free)> schedule(raw, free);
    qn_log_file_setup();
    int full = 0;
    while (!qn_log_should_thread_stop()) {
        const time_t now = static_cast<time_t>(unix_ms() / 1000);
        time_t next = schedule ? cron_next(schedule.get(), now) : -1;
        if (next < 0) next = now + 60;
        if (!(full && qn_config->StreamLogs)) {
            sleep_until(next);
            if (qn_log_should_thread_stop()) break;
        }
        qn_log_file_pass(&full);
    }
    qn_log_file_teardown();
    return nullptr;
}
