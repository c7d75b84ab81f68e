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
#include <unordered_map>
#include <vector>

#include "daemon/qn_config.h"
#include "foundation/ccronexpr.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "foundation/qn_scan_dir.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_time_util.h"
#include "foundation/qn_utils.h"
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
// Numbered copies, and dated ones with or without a further number (a
// date format that holds the seconds, for several rotations a day).
constexpr const char* kRotatedSuffix = "^(-[[:digit:]]{8,}(-[[:digit:]]+)?|\\.[[:digit:]]+)(\\.(gz|bz2))?$";
constexpr uint64_t kPassBudgetMs = 59000;
constexpr int kClockCheckLines = 50;
constexpr int kLineBuffer = 4096;
// Compressed or copied candidates tried, newest first, before the rest of a
// rotated file is given up: each try decompresses up to the saved position.
constexpr size_t kCopyCandidates = 3;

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
using agent_utils::Fd;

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

// ---- positions -----------------------------------------------------------------

// The last bytes read before a position. A file that still holds them there
// is the one the position belongs to; so a copy made by rotation is told from
// an older one, and a file rewritten past its old size from one that grew.
struct Tail {
    static constexpr size_t kBytes = 32;
    char bytes[kBytes];
    size_t size = 0;

    void add(const char* data, size_t n) {
        if (n >= kBytes) {
            memcpy(bytes, data + n - kBytes, kBytes);
            size = kBytes;
            return;
        }
        const size_t keep = std::min(size, kBytes - n);
        memmove(bytes, bytes + size - keep, keep);
        memcpy(bytes + keep, data, n);
        size = keep + n;
    }
    bool same(const char* data, size_t n) const { return n == size && memcmp(bytes, data, n) == 0; }
    bool ends_with(const Tail& other) const {
        return other.size <= size && memcmp(bytes + size - other.size, other.bytes, other.size) == 0;
    }
};

// Where reading stands in one file.
struct Position {
    uint64_t inode = 0;
    int64_t offset = 0;
    uint64_t line_no = 1;
    Tail tail;
    time_t mtime = 0;  // of the file when last opened: a copy of it is at least as new
};

// What the thread keeps per file entry beside the entry's own position: the
// rotated file whose reading stopped early, finished before the new file.
struct EntryState {
    Tail tail;
    time_t mtime = 0;
    bool has_copy = false;
    Position copy;
    bool refusal_logged = false;
    // The watcher saw the member's file go; it stays for the pass that
    // finishes the file's rotated copy, then goes.
    bool removed = false;
};

// Only the file thread touches it; cleared at its set-up, an entry dropped with its file.
std::unordered_map<const log_data*, EntryState> g_states;
// The source a pass begins with: the one after the source whose reading stopped first.
size_t g_first_source = 0;

Position position_of(const log_data* entry) {
    const EntryState& state = g_states[entry];
    Position p;
    p.inode = entry->inode;
    p.offset = entry->read_offset;
    p.line_no = entry->line_no;
    p.tail = state.tail;
    p.mtime = state.mtime;
    return p;
}

void store(log_data* entry, const Position& p) {
    EntryState& state = g_states[entry];
    entry->inode = p.inode;
    entry->read_offset = p.offset;
    entry->line_no = p.line_no;
    state.tail = p.tail;
    state.mtime = p.mtime;
}

// ---- opening -------------------------------------------------------------------

// Nobody but the directory's owner can add, rename or link names in it.
bool only_owner_writes(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0; }
bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// A link the platform names is followed only where no other user could have made it.
bool may_follow_link(const char* path) {
    struct stat dir;
    return stat(dir_of(path).c_str(), &dir) == 0 && trusted_owner(dir.st_uid) && only_owner_writes(dir);
}

// A file with further names is read only when it belongs to the owner of its
// directory and nobody else can link names there: whoever can write the
// directory could otherwise link any file of the machine into it.
bool may_read_hard_link(const struct stat& file, const struct stat& dir) {
    return file.st_nlink <= 1 || (only_owner_writes(dir) && file.st_uid == dir.st_uid);
}

void log_refusal(log_data* entry, const char* path, const char* why) {
    EntryState& state = g_states[entry];
    if (state.refusal_logged) return;
    state.refusal_logged = true;
    qn_log(3, 0, "LogData : [%s] %s: not read", path, why);
}

// An open file and its state.
struct OpenFile {
    Fd fd;
    struct stat st {};
    bool missing = false;  // nothing has the name
};

// Opens the file of an entry. A member of a directory or pattern source is
// never a link; a source named by its path is followed only as
// may_follow_link allows. False (logged) when it is not to be read.
bool open_entry(log_data* entry, bool member, OpenFile& out) {
    const char* path = entry->source;
    struct stat named;
    const bool link = lstat(path, &named) == 0 && S_ISLNK(named.st_mode);
    if (link && !member && may_follow_link(path)) {
        out.fd.adopt(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (out.fd && (fstat(out.fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode))) out.fd.reset();
    } else {
        out.fd.adopt(qn_open_regular(path, O_RDONLY));
        if (out.fd && fstat(out.fd.get(), &out.st) != 0) out.fd.reset();
    }
    if (!out.fd) {
        out.missing = errno == ENOENT;
        if (out.missing)
            qn_log(3, 0, "LogData : [%s] File does not exist.", path);
        else if (errno == ELOOP)
            log_refusal(entry, path, "is a symbolic link");
        return false;
    }
    struct stat dir;
    if (out.st.st_nlink > 1 && (stat(dir_of(path).c_str(), &dir) != 0 || !may_read_hard_link(out.st, dir))) {
        log_refusal(entry, path, "has further hard links in a directory others can write, or another owner");
        return false;
    }
    g_states[entry].refusal_logged = false;
    return true;
}

// ---- reading -------------------------------------------------------------------

// A stream of a file's bytes: the file itself, or a decompressor's output.
class LineStream {
public:
    LineStream() = default;
    ~LineStream() { close(); }
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    bool open(int fd, const char* path, bool* too_short);
    FILE* get() const { return stream_; }
    bool piped() const { return child_ > 0; }
    // Closes, waiting for a decompressor; false when that failed (logged).
    bool close();

private:
    bool spawn(const char* program, int fd, const char* path);
    FILE* stream_ = nullptr;
    pid_t child_ = 0;
};

bool LineStream::open(int fd, const char* path, bool* too_short) {
    unsigned char magic[3];
    *too_short = pread(fd, magic, sizeof magic, 0) < static_cast<ssize_t>(sizeof magic);
    if (*too_short) return false;
    const bool gzip = magic[0] == 0x1F && magic[1] == 0x8B;
    const bool bzip2 = memcmp(magic, "BZh", 3) == 0;
    if (gzip || bzip2) return spawn(gzip ? "gunzip" : "bunzip2", fd, path);
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    stream_ = own < 0 ? nullptr : fdopen(own, "r");
    if (!stream_) {
        if (own >= 0) ::close(own);
        qn_log(2, 0, "scan_file: fopen: %s", path);
    }
    return stream_ != nullptr;
}

// The decompressor reads the descriptor already opened and checked, never the
// name, which another user may have replaced meanwhile; no shell runs.
bool LineStream::spawn(const char* program, int fd, const char* path) {
    int fds[2];
    if (lseek(fd, 0, SEEK_SET) != 0 || pipe2(fds, O_CLOEXEC) != 0) {
        qn_log(2, 0, "scan_file: popen: can't invoke \"%s -c %s\"", program, path);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-c"), nullptr};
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
// that hold NUL bytes. tail() holds the last bytes taken.
class LineReader {
public:
    LineReader(FILE* stream, const Tail& tail) : stream_(stream), block_(kBlockSize), tail_(tail) {}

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
    // Passes over count bytes; the number passed (fewer at the end of the stream).
    int64_t skip(int64_t count) {
        int64_t done = 0;
        while (done < count && fill()) {
            const size_t take = static_cast<size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(end_ - pos_)));
            tail_.add(block_.data() + pos_, take);
            pos_ += take;
            done += static_cast<int64_t>(take);
        }
        return done;
    }
    const Tail& tail() const { return tail_; }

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
            tail_.add(from, take);
            n += take;
            pos_ += take;
            if (newline) break;
        }
        return n;
    }
    FILE* stream_;
    std::vector<char> block_;
    size_t pos_ = 0, end_ = 0;
    Tail tail_;
};

enum class Outcome {
    End,          // read to its end
    Stopped,      // stopped for space or time; the rest waits for the next pass
    SkippedRest,  // stopped, and the rest passed over to keep the file current
    Mismatch,     // the file does not hold what the position says was read
    Failed,       // could not be read (logged)
};

bool stopped(Outcome o) { return o == Outcome::Stopped || o == Outcome::SkippedRest; }

// What every read of one pass shares.
struct Pass {
    _LogUploadFile* file;
    int* full;
    uint64_t deadline_ms;
};

// A plain file holds the tail right before the offset.
bool plain_file_holds(int fd, const struct stat& st, const Position& p) {
    if (st.st_size < p.offset) return false;
    char bytes[Tail::kBytes];
    const size_t n = p.tail.size;
    return n == 0 || (pread(fd, bytes, n, p.offset - static_cast<off_t>(n)) == static_cast<ssize_t>(n) &&
                      p.tail.same(bytes, n));
}

// Brings the stream to the position, checking that the bytes before it are
// the ones read; a decompressed stream is passed over up to it.
bool position_stream(LineStream& in, LineReader& reader, int fd, const struct stat& st, const Position& p) {
    if (!in.piped()) return plain_file_holds(fd, st, p) && fseeko(in.get(), p.offset, SEEK_SET) == 0;
    if (p.offset == 0) return true;
    qn_log(3, 3600, "**** Can't seek!");
    return reader.skip(p.offset) == p.offset && reader.tail().ends_with(p.tail);
}

// Reads the new lines of an open file into the pass's upload file from the
// position, which moves on by every line taken.
Outcome read_lines(const Pass& pass, const log_data* settings, int fd, const struct stat& st, const char* path,
                   Position& pos) {
    LineStream in;
    bool too_short = false;
    if (!in.open(fd, path, &too_short)) return too_short ? Outcome::End : Outcome::Failed;
    LineReader reader(in.get(), in.piped() ? Tail{} : pos.tail);
    if (!position_stream(in, reader, fd, st, pos)) return Outcome::Mismatch;
    pos.inode = st.st_ino;
    pos.mtime = st.st_mtime;
    qn_log(4, 0, "LogData : [%s] Continuing from position %d", path, static_cast<int>(pos.offset));
    const int64_t first_offset = pos.offset;
    const uint64_t first_line = pos.line_no;
    char buffer[kLineBuffer];
    bool stop = false;
    size_t size = 0;
    for (int n = 1;; ++n) {
        if ((n - 1) % kClockCheckLines == 0 && qni_time_monotonic_ms() >= pass.deadline_ms) {
            qn_log(2, 0, "_scan_file(): out of time, %d", n);
            stop = true;
            size = 0;
            break;
        }
        if (!reader.next(buffer, kLineBuffer, &size)) break;
        *pass.full = upload_file_out_of_space(pass.file, settings->limit, static_cast<int>(size));
        if (*pass.full) {
            qn_log(2, 0, "_scan_file(): out of space");
            stop = true;
            break;
        }
        pos.offset += static_cast<int64_t>(size);
        ++pos.line_no;
        pos.tail = reader.tail();
        if (filter_allows_contents(settings, buffer)) upload_file_add_event(pass.file, buffer, static_cast<int>(size));
    }
    const bool skip_rest = stop && qn_config->KeepLogFilesCurrent;
    if (skip_rest) {
        // Keeping up matters more here than the lines that did not fit.
        do {
            pos.offset += static_cast<int64_t>(size);
            if (size) ++pos.line_no;
        } while (reader.next(buffer, kLineBuffer, &size));
        pos.tail = reader.tail();
    }
    in.close();
    qn_log(4, 0, "LogData : [%s] Read %d bytes (%d lines)", path, static_cast<int>(pos.offset - first_offset),
           static_cast<int>(pos.line_no - first_line));
    if (!stop) return Outcome::End;
    return skip_rest ? Outcome::SkippedRest : Outcome::Stopped;
}

// ---- rotation --------------------------------------------------------------------

struct Copy {
    std::string name;
    struct stat st;
};

// The rotated copies beside a file: regular files (never links) whose names
// are the file's base name and a rotated suffix.
std::vector<Copy> rotated_copies(int dir_fd, const std::string& base) {
    std::vector<Copy> copies;
    for (const std::string& name : qn_dir_names(dir_fd)) {
        if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
        if (!matches(g_rotated_suffix, name.c_str() + base.size())) continue;
        Copy c{name, {}};
        if (fstatat(dir_fd, name.c_str(), &c.st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(c.st.st_mode))
            copies.push_back(std::move(c));
    }
    return copies;
}

// Reads a copy from the position; Mismatch when it is not the copy the position belongs to.
Outcome read_copy(const Pass& pass, const log_data* entry, int dir_fd, const struct stat& dir, const Copy& c,
                  Position& pos) {
    Fd fd(qn_open_regular_at(dir_fd, c.name.c_str(), O_RDONLY));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !may_read_hard_link(st, dir)) return Outcome::Mismatch;
    const std::string path = dir_of(entry->source) + "/" + c.name;
    return read_lines(pass, entry, fd.get(), st, path.c_str(), pos);
}

// Finishes the file that was rotated away from its position: the copy that
// kept its inode (renamed); else, as for a compressed or copied one, the
// newest copies not older than the file was, the first that holds what was
// read. An older copy never matches, so it is never read again.
Outcome finish_rotated(const Pass& pass, const log_data* entry, Position& pos) {
    Fd dir_fd(open(dir_of(entry->source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat dir;
    if (!dir_fd || fstat(dir_fd.get(), &dir) != 0) return Outcome::Mismatch;
    std::vector<Copy> copies = rotated_copies(dir_fd.get(), base_of(entry->source));
    for (const Copy& c : copies)
        if (c.st.st_ino == pos.inode) {
            const Outcome o = read_copy(pass, entry, dir_fd.get(), dir, c, pos);
            if (o != Outcome::Mismatch) return o;
        }
    copies.erase(std::remove_if(copies.begin(), copies.end(),
                                [&](const Copy& c) { return c.st.st_ino == pos.inode || c.st.st_mtime < pos.mtime; }),
                 copies.end());
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec) return a.st.st_mtim.tv_sec > b.st.st_mtim.tv_sec;
        return a.st.st_mtim.tv_nsec > b.st.st_mtim.tv_nsec;
    });
    if (copies.size() > kCopyCandidates) copies.resize(kCopyCandidates);
    for (const Copy& c : copies) {
        const Outcome o = read_copy(pass, entry, dir_fd.get(), dir, c, pos);
        if (o != Outcome::Mismatch) return o;
    }
    return Outcome::Mismatch;
}

// The rest of a rotated file whose reading stopped in an earlier pass.
// False when it still is not finished.
bool finish_pending_copy(const Pass& pass, log_data* entry) {
    EntryState& state = g_states[entry];
    if (!state.has_copy) return true;
    const Outcome o = finish_rotated(pass, entry, state.copy);
    if (o == Outcome::Stopped) return false;
    if (o == Outcome::Mismatch)
        qn_log(3, 0, "LogData : [%s] The rotated copy being read is gone; its unread lines are lost", entry->source);
    state.has_copy = false;
    return true;
}

// The file was moved away and nothing has its name yet (a writer that opens
// it by name creates it with its next line): its copy is finished now, and the
// file that comes next is read from its start. True when that reading stopped early.
bool finish_moved_away(const Pass& pass, log_data* entry) {
    Position pos = position_of(entry);
    if (pos.inode == 0) return false;
    const Outcome o = finish_rotated(pass, entry, pos);
    if (o == Outcome::Mismatch) return false;  // no copy (yet): the position waits
    EntryState& state = g_states[entry];
    state.copy = pos;
    state.has_copy = o == Outcome::Stopped;
    store(entry, Position{});
    return stopped(o);
}

// Follows one file; true when its reading stopped early.
bool follow_file(const Pass& pass, log_data* entry, bool member) {
    upload_file_set_name(pass.file, entry->source);
    if (!finish_pending_copy(pass, entry)) return true;
    OpenFile f;
    if (!open_entry(entry, member, f)) return f.missing && finish_moved_away(pass, entry);
    Position pos = position_of(entry);
    if (f.st.st_ino == pos.inode && f.st.st_size >= pos.offset) {
        const Outcome o = read_lines(pass, entry, f.fd.get(), f.st, entry->source, pos);
        if (o != Outcome::Mismatch) {
            store(entry, pos);
            return stopped(o);
        }
    }
    // Rotated, truncated or rewritten. An entry that never had a file has no lines to finish.
    Position fresh;
    fresh.inode = f.st.st_ino;
    fresh.mtime = f.st.st_mtime;
    if (pos.inode != 0 && finish_rotated(pass, entry, pos) == Outcome::Stopped) {
        EntryState& state = g_states[entry];
        state.copy = pos;
        state.has_copy = true;
        store(entry, fresh);
        return true;
    }
    const Outcome o = read_lines(pass, entry, f.fd.get(), f.st, entry->source, fresh);
    store(entry, fresh);
    return stopped(o);
}

// Unlinks the member at link and frees it with its state.
void drop_member(log_data** link) {
    log_data* child = *link;
    *link = child->next_sibling;
    g_states.erase(child);
    release_log_filter(child);
    free(child);
}

// A member whose file was read from or whose copy is pending still has the
// unread end of a rotated copy to take.
bool may_have_unread_copy(const log_data* child) {
    const EntryState& state = g_states[child];
    return state.has_copy || child->inode != 0;
}

// After a pass: a removed member goes once its copy is finished (or gone).
void drop_removed_members(log_data& source) {
    for (log_data** link = &source.children; *link;) {
        const EntryState& state = g_states[*link];
        if (state.removed && !state.has_copy)
            drop_member(link);
        else
            link = &(*link)->next_sibling;
    }
}

// Moves the child after `last` to the front, so the next pass begins there.
void rotate_children(log_data& source, log_data* last) {
    if (!last->next_sibling) return;
    log_data* first = source.children;
    source.children = last->next_sibling;
    last->next_sibling = nullptr;
    log_data* end = source.children;
    while (end->next_sibling) end = end->next_sibling;
    end->next_sibling = first;
}

// Follows a source; true when the reading of one of its files stopped early.
bool follow_source(const Pass& pass, log_data& source) {
    if (!upload_file_set_log(pass.file, source.id)) {
        qn_log(2, 0, "Couldn't set log for log_data_thread");
        return false;
    }
    if (!is_multi_file_source(source)) return follow_file(pass, &source, false);
    log_data* first_stopped = nullptr;
    for (log_data* child = source.children; child; child = child->next_sibling)
        if (follow_file(pass, child, true) && !first_stopped) first_stopped = child;
    if (first_stopped) rotate_children(source, first_stopped);
    drop_removed_members(source);
    return first_stopped != nullptr;
}

// The position at a file's end, and the bytes before it.
void take_end(log_data* entry, int fd, const struct stat& st) {
    Position p;
    p.inode = st.st_ino;
    p.offset = st.st_size;
    p.mtime = st.st_mtime;
    char bytes[Tail::kBytes];
    const off_t from = std::max<off_t>(0, st.st_size - static_cast<off_t>(sizeof bytes));
    const ssize_t n = pread(fd, bytes, static_cast<size_t>(st.st_size - from), from);
    if (n == st.st_size - from) p.tail.add(bytes, static_cast<size_t>(n));
    store(entry, p);
}

int init_entry(log_data* entry, int at_start, bool member) {
    entry->line_no = 1;
    struct stat st;
    if ((member ? lstat : stat)(entry->source, &st) != 0) {
        if (errno == ENOENT)
            qn_log(3, 0, "configured log %s doesn't exist", entry->source);
        else
            qn_log(4, 0, "init state: stat %s", entry->source);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) return 1;
    OpenFile f;
    if (!open_entry(entry, member, f)) return 1;
    if (at_start) {
        take_end(entry, f.fd.get(), f.st);
    } else {
        entry->inode = f.st.st_ino;
        entry->read_offset = 0;
        g_states[entry].mtime = f.st.st_mtime;
    }
    return 1;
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

int _log_data_init(log_data* entry, int at_start) { return init_entry(entry, at_start, false); }

int _new_log_file_entry(log_data* source, const char* name, int at_start) {
    compile_regexes();
    if (!source || !name || name[0] == '.') return 0;
    const SourceDir where = source_dir(*source);
    char path[260];
    if (snprintf(path, sizeof path, "%s/%s", where.dir.c_str(), name) >= static_cast<int>(sizeof path)) return 0;
    if (matches(g_copy_name, name)) return 0;
    if (!where.pattern.empty() && fnmatch(where.pattern.c_str(), name, FNM_PATHNAME) != 0) return 0;
    struct stat st;
    const bool exists = lstat(path, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        qn_log(3, 0, "LogData : [%s] is a symbolic link: not followed", path);
        return 0;
    }
    if (exists && !S_ISREG(st.st_mode)) return 0;
    for (const log_data* child = source->children; child; child = child->next_sibling)
        if (strcmp(child->source, path) == 0) {
            g_states[child].removed = false;  // a file at its name again: the entry follows it
            return 0;
        }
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
    g_states.erase(child);
    init_entry(child, at_start, true);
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
        if (strcmp((*link)->source, path) != 0) continue;
        // The watcher polls before the pass reads: a file moved away keeps its
        // entry until the pass has read the rest of its copy.
        if (may_have_unread_copy(*link))
            g_states[*link].removed = true;
        else
            drop_member(link);
        return true;
    }
    return false;
}

void _scan_file(_LogUploadFile* file, const char* path, log_data* entry, int* full, uint64_t deadline_ms) {
    Fd fd(qn_open_regular(path, O_RDONLY));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        qn_log(2, 0, "scan_file: fopen: %s", path);
        return;
    }
    Position pos = position_of(entry);
    const Pass pass{file, full, deadline_ms};
    if (read_lines(pass, entry, fd.get(), st, path, pos) != Outcome::Mismatch) store(entry, pos);
}

// ---- the thread --------------------------------------------------------------

void qn_log_file_setup() {
    compile_regexes();
    g_states.clear();
    g_first_source = 0;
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
    const Pass pass{file, full, qni_time_monotonic_ms() + kPassBudgetMs};
    *full = 0;
    agent_utils::qn_os_notify_poll(0);
    // Every source gets its turn: a file that fills every upload file is read
    // pass by pass, after the others.
    std::vector<log_data>& sources = qn_log_monitor().log_sources;
    const size_t count = sources.size();
    size_t first_stopped = count;
    for (size_t k = 0; k < count; ++k) {
        const size_t i = (g_first_source + k) % count;
        if (sources[i].type == LOG_TYPE_FILE && follow_source(pass, sources[i]) && first_stopped == count)
            first_stopped = i;
    }
    if (first_stopped < count) g_first_source = (first_stopped + 1) % count;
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
