/*
 * Removes, copies, measures and compresses files and directory trees, working on open descriptors
 * so that an entry swapped between two steps is not followed as a link. The tree walks share one
 * pattern: sorted_names turns a descriptor into a directory stream plus a list of names, and the
 * caller handles the entries relative to that stream. File and directory copies both end in
 * write_new_file, which fills a side file and renames it into place. Source files are opened
 * through keep_if_regular, which leaves the reason for a refusal in errno. The only state kept
 * between calls is the cached group id.
 */
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "foundation/qn_logging.h"
#include "foundation/qn_utils.h"

namespace {

constexpr size_t kPiece = 1024;
// Compression reads and writes in blocks this large: a data file is a few
// of them, so it is done in a handful of calls.
constexpr size_t kGzipBlock = 64 * 1024;
constexpr const char* kAgentGroup = "varnik";
constexpr mode_t kAgentFileMode = 0640;

using agent_utils::DirPtr;
using agent_utils::Fd;

std::string join(const std::string& directory, const char* name) { return directory + "/" + name; }

bool is_dot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Names of an open directory in alphasort order, without "." and "..".
// Takes ownership of fd.
std::vector<std::string> sorted_names(int fd, DirPtr& dir) {
    // An empty result alone does not tell an empty directory from a failure; callers test dir for
    // that. On success dir owns the descriptor and stays open, since callers go on using
    // dirfd(dir) for the entries.
    std::vector<std::string> names;
    dir.reset(fdopendir(fd));
    if (!dir) {
        // fdopendir takes the descriptor over only when it succeeds, so here it would leak without
        // this close.
        close(fd);
        return names;
    }
    while (const dirent* entry = readdir(dir.get()))
        if (!is_dot(entry->d_name)) names.emplace_back(entry->d_name);
    // strcoll follows the collation of the current locale, so the order can differ from a plain
    // byte comparison.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return strcoll(a.c_str(), b.c_str()) < 0; });
    return names;
}

// A subdirectory of an open directory, refused when the entry is a link.
int open_subdir(int parent, const char* name) {
    // The walks stat an entry first and open it here in a second step. If a link has taken the
    // directory's place in between, O_NOFOLLOW makes the open fail instead of leading out of the
    // tree.
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the content of an open directory depth first; links are removed, not followed.
void unlink_content(int fd, const std::string& shown) {
    DirPtr dir;
    // The names are read completely before the first removal, so the listing is not disturbed by
    // entries disappearing under it. Each level of the tree keeps one descriptor open while its
    // subdirectories are handled.
    const std::vector<std::string> names = sorted_names(fd, dir);
    if (!dir) return;
    const int dfd = dirfd(dir.get());
    for (const std::string& name : names) {
        // The joined path serves the log text only; the calls below use the name relative to dfd.
        const std::string path = join(shown, name.c_str());
        struct stat st{};
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            qn_log(2, 0, "unable to stat %s", path.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = open_subdir(dfd, name.c_str());
            if (sub >= 0) unlink_content(sub, path);
            // The result is left unchecked: a subdirectory that could not be emptied stays, and
            // the caller sees it when its own removal of the top directory fails because that is
            // not empty.
            unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dfd, name.c_str(), 0);
        }
    }
}

// Adds up allocated blocks, not file lengths: st_blocks counts units of 512 bytes, so a file with
// 8 blocks adds 4096 however short its content is. The directory's own blocks come in through own,
// which the parent level has already read. A file with two hard links in the tree is counted under
// both names.
uint64_t usage_of(int fd, const std::string& shown, const struct stat& own) {
    uint64_t total = static_cast<uint64_t>(own.st_blocks) * 512;
    DirPtr dir;
    const std::vector<std::string> names = sorted_names(fd, dir);
    if (!dir) {
        qn_log(2, 0, "opendir() failed (%d) for total file size calculation : %s", errno, shown.c_str());
        return UINT64_MAX;
    }
    const int dfd = dirfd(dir.get());
    for (const std::string& name : names) {
        struct stat st{};
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_blocks) * 512;
            continue;
        }
        const int sub = open_subdir(dfd, name.c_str());
        const std::string path = join(shown, name.c_str());
        if (sub < 0) {
            qn_log(2, 0, "opendir() failed (%d) for total file size calculation : %s", errno, path.c_str());
            continue;
        }
        const uint64_t part = usage_of(sub, path, st);
        // UINT64_MAX marks a subtree that could not be listed. Adding it would wrap the sum to one
        // less than before, so it is left out and the rest still counts.
        if (part != UINT64_MAX) total += part;
    }
    return total;
}

// Copies from the current position of in up to end of file. On failure the destination holds a
// partial copy, which write_new_file removes; neither descriptor is closed here.
bool copy_content(int in, int out, const std::string& source, const std::string& destination) {
    char piece[kPiece];
    for (;;) {
        const ssize_t n = read(in, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0) {
            qn_log(2, 0, "failed to read from source file [%s] : %d", source.c_str(), errno);
            return false;
        }
        if (!qn_write_all(out, piece, static_cast<size_t>(n))) {
            qn_log(2, 0, "failed to write to destination file [%s] : %d", destination.c_str(), errno);
            return false;
        }
    }
}

// Only the nine permission bits are taken over: a source with mode 04755 yields 0755, so set-id
// and sticky bits do not travel with a copy. The creating call still applies the umask to the
// result.
mode_t mode_of(int fd, const std::string& source, const std::string& destination, mode_t fallback,
               const char* fallback_text) {
    struct stat st{};
    if (fstat(fd, &st) == 0) return st.st_mode & 0777;
    qn_log(2, 0, "Unable to stat file:%s, err:%s, setting new_file:%s, mode to:%s", source.c_str(), strerror(errno),
           destination.c_str(), fallback_text);
    return fallback;
}

// A refused descriptor is closed; O_TRUNC and blocking come only after the check.
int keep_if_regular(int fd, int flags) {
    // A failed open passes straight through with its errno untouched. The chain below stops at the
    // first check that fails, so truncation happens only to a file already known to be regular.
    if (fd < 0) return -1;
    struct stat st{};
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)
        error = errno;
    else if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error == 0) return fd;
    // The code is kept in error because close may overwrite errno, which callers log.
    close(fd);
    errno = error;
    return -1;
}

// A stale name of an earlier run is removed once; a directory there is not.
int create_exclusive(int dir, const char* name, mode_t mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // O_EXCL guarantees that the descriptor belongs to a file made by this very call. The second
    // attempt uses it too, so a name that reappears after the unlink makes the call fail instead
    // of being opened.
    int fd = openat(dir, name, kFlags, mode);
    if (fd < 0 && errno == EEXIST && unlinkat(dir, name, 0) == 0) fd = openat(dir, name, kFlags, mode);
    return fd;
}

// Writes the content under "<to>.part" and renames it over <to>: whatever
// stood at <to> (a link, a hard link to another file) is replaced, never written.
bool write_new_file(int in, mode_t mode, int to_dir, const char* to, const std::string& source,
                    const std::string& destination) {
    // The side file lies in the target's own directory, so the rename stays within one directory
    // and replaces the old entry in one step. Copying to "a.txt" writes "a.txt.part" first; a
    // reader of "a.txt" sees the old content or the new, not a half-written file.
    const std::string part = std::string(to) + ".part";
    Fd out(create_exclusive(to_dir, part.c_str(), mode));
    if (!out.ok()) {
        qn_log(2, 0, "unable to open file for writing : %s", destination.c_str());
        return false;
    }
    bool ok = copy_content(in, out.get(), source, destination);
    // A write error may be reported only by close, so its result counts before the rename. The
    // reset stands left of && so that the file is closed after a failed copy as well.
    ok = out.reset() == 0 && ok;
    if (ok && renameat(to_dir, part.c_str(), to_dir, to) != 0) {
        qn_log(2, 0, "unable to put file in place : %s (%d)", destination.c_str(), errno);
        ok = false;
    }
    if (!ok) unlinkat(to_dir, part.c_str(), 0);
    return ok;
}

// The source and destination texts are for messages; the file operations use in, to_dir and to.
bool copy_open_file(int in, int to_dir, const char* to, const std::string& source, const std::string& destination) {
    return write_new_file(in, mode_of(in, source, destination, 0664, "0664"), to_dir, to, source, destination);
}

// The directory of a path and its last name ("." for a bare name).
std::string dir_part(const std::string& path) {
    // "/var/x" gives "/var", "/x" gives "/" and "x" gives ".". Together with name_part this splits
    // a path so that the last name can be handled relative to its open directory.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int open_dir_of(const std::string& path) {
    return open(dir_part(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Copies the regular files of an open directory into another; links are
// skipped, anything else fails the copy.
bool copy_dir_content(int from, int to, const std::string& source, const std::string& destination) {
    DirPtr dir;
    const std::vector<std::string> names = sorted_names(from, dir);
    // sorted_names has already closed from in this case, so there is nothing to release.
    if (!dir) return false;
    // One bad entry does not stop the copy: the others are still copied and the result turns false
    // at the end. A subdirectory is such an entry, since it is refused as not regular.
    bool ok = true;
    for (const std::string& name : names) {
        const std::string path = join(source, name.c_str());
        struct stat st{};
        if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            qn_log(2, 0, "unable to find file to copy : %s (%d)", path.c_str(), errno);
            ok = false;
            continue;
        }
        if (S_ISLNK(st.st_mode)) continue;  // never copy what a link points at
        Fd in(qn_open_regular_at(dirfd(dir.get()), name.c_str(), O_RDONLY));
        if (!in.ok()) {
            qn_log(2, 0, "unable to open file for reading : %s", path.c_str());
            ok = false;
            continue;
        }
        if (!copy_open_file(in.get(), to, name.c_str(), path, join(destination, name.c_str()))) ok = false;
    }
    return ok;
}

// The destination directory, made when missing, opened without following a link.
int open_made_dir(int parent, const char* name, mode_t mode) {
    // EEXIST is no failure, but it does not say what exists. The open that follows decides: a link
    // or a file under that name is refused there.
    if (mkdirat(parent, name, mode) != 0 && errno != EEXIST) return -1;
    return open_subdir(parent, name);
}

bool gzip_stream(int in, gzFile out) {
    std::vector<char> block(kGzipBlock);
    for (;;) {
        const ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the input and a success, a negative value a read error.
        if (n <= 0) return n == 0;
        // n is between 1 and 65536 here, so a result of 0 from gzwrite can only mean an error, not
        // an empty write.
        if (gzwrite(out, block.data(), static_cast<unsigned>(n)) <= 0) return false;
    }
}

// The group's id, looked up until it is found once; -1 while there is none.
gid_t agent_gid() {
    // Relaxed order is enough because the number stands alone and guards no other data. Two
    // threads may both do the first lookup and store the id they found. A miss is not stored, so a
    // group created later is picked up.
    static std::atomic<long> known{-1};
    const long cached = known.load(std::memory_order_relaxed);
    if (cached >= 0) return static_cast<gid_t>(cached);
    // ERANGE means the group entry did not fit. The buffer doubles from 16384 bytes up to 4 MiB (1
    // << 22), which bounds the loop.
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    while (getgrnam_r(kAgentGroup, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 22))
        buffer.resize(buffer.size() * 2);
    if (!found) return static_cast<gid_t>(-1);
    known.store(static_cast<long>(found->gr_gid), std::memory_order_relaxed);
    return found->gr_gid;
}

}  // namespace

// The result is that of the final rmdir alone. Anything left inside makes it fail, and so does a
// link given as the directory, since rmdir does not remove links.
bool qn_unlink_dir(const std::string& directory) {
    // A link given as the tree is not emptied: its target is not ours to remove.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) unlink_content(fd, directory);
    return rmdir(directory.c_str()) == 0;
}

// lstat looks at the entry itself, so a link to a directory goes to unlink and only the link
// disappears. A missing path counts as removed.
bool qn_unlink(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) return qn_unlink_dir(path);
    return unlink(path.c_str()) == 0;
}

// Works from the end of the path: for "a/b/c" with only "a" present it calls itself for "a/b",
// which finds "a" and makes "b", and then "c" is made. An existing path ends the recursion; an
// empty one is refused.
bool qn_mkpath(const std::string& path) {
    if (path.empty()) return false;
    if (access(path.c_str(), F_OK) == 0) return true;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return mkdir(path.c_str(), 0775) == 0;
    // A parent that is the root itself exists.
    if (slash > 0 && !qn_mkpath(path.substr(0, slash))) return false;
    return mkdir(path.c_str(), 0775) == 0;
}

bool qn_copy_file(const std::string& source, const std::string& destination) {
    Fd in(qn_open_regular(source.c_str(), O_RDONLY));
    if (!in.ok()) {
        qn_log(2, 0, "unable to open file for reading : %s", source.c_str());
        return false;
    }
    // Holding the destination directory open makes the creation, the rename and any cleanup act on
    // the same directory even if its path changes meanwhile.
    Fd to(open_dir_of(destination));
    if (!to.ok()) {
        qn_log(2, 0, "unable to open file for writing : %s", destination.c_str());
        return false;
    }
    return copy_open_file(in.get(), to.get(), name_part(destination).c_str(), source, destination);
}

bool qn_copy_dir(const std::string& source, const std::string& destination) {
    Fd from(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A source that does not exist is nothing to copy and counts as success; qn_copy_dir_at treats
    // the same case as a failure.
    if (!from.ok()) return errno == ENOENT;
    const mode_t mode = mode_of(from.get(), source, destination, 0775, "0775");
    // The result is not looked at: if the parent is still absent, opening it on the next line
    // fails and is reported below.
    agent_utils::qn_recursive_mkdir(dir_part(destination).c_str(), static_cast<int>(mode), 0, nullptr);
    Fd parent(open_dir_of(destination));
    Fd to(parent.ok() ? open_made_dir(parent.get(), name_part(destination).c_str(), mode) : -1);
    if (!to.ok()) {
        qn_log(2, 0, "unable to create directory : %s (%d)", destination.c_str(), errno);
        return false;
    }
    // copy_dir_content takes the source descriptor over, hence release; the destination stays
    // owned here.
    return copy_dir_content(from.release(), to.get(), source, destination);
}

// The starting directory itself may be a link, since neither stat nor this open refuses one; only
// entries inside the tree are not followed.
uint64_t qn_calc_dir_usage(const std::string& directory) {
    struct stat own{};
    if (stat(directory.c_str(), &own) != 0) own = {};
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        qn_log(2, 0, "opendir() failed (%d) for total file size calculation : %s", errno, directory.c_str());
        return UINT64_MAX;
    }
    return usage_of(fd, directory, own);
}

bool qn_zlib_compress(const std::string& path) {
    Fd in(qn_open_regular(path.c_str(), O_RDONLY));
    if (!in.ok()) {
        qn_log(2, 0, "Unable to open %s for reading (%d)", path.c_str(), errno);
        return false;
    }
    const std::string output = path + ".gz";
    Fd out(create_exclusive(AT_FDCWD, output.c_str(), kAgentFileMode));
    if (!out.ok()) {
        qn_log(2, 0, "Unable to open %s for writing (%d)", output.c_str(), errno);
        return false;
    }
    // Done before any data is written, so the content does not sit in the file under another group
    // or mode.
    qn_own_agent_file(out.get());
    // The stream writes through a copy of the descriptor, so that the file can
    // still be synced once the stream has written its end.
    Fd copy(fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
    // gzdopen leaves the descriptor open when it fails, so copy keeps ownership until a stream
    // really exists.
    gzFile gz = copy.ok() ? gzdopen(copy.get(), "wb") : nullptr;
    if (!gz) {
        qn_log(2, 0, "Unable to open %s for compressed writing (%d)", output.c_str(), errno);
        out.reset();
        unlink(output.c_str());
        return false;
    }
    copy.release();  // the gzip stream closes it
    // zlib accepts a new buffer size only before the first read or write on the stream.
    gzbuffer(gz, kGzipBlock);
    bool ok = gzip_stream(in.get(), gz);
    // gzclose writes the remaining data and the gzip trailer and frees the stream, so it must run
    // after a failed copy too, and before the sync, which would otherwise miss the end of the
    // file.
    ok = gzclose(gz) == Z_OK && ok;
    ok = ok && qn_sync(out.get());
    ok = out.reset() == 0 && ok;
    if (!ok) {
        unlink(output.c_str());
        return false;
    }
    // Reached only when writing, closing and syncing succeeded. The return value stands for the
    // finished gzip and does not depend on this removal.
    unlink(path.c_str());
    return true;
}

void qn_own_agent_file(int fd) {
    const gid_t gid = agent_gid();
    // Without the group (or the right to give it) the file stays in its own group.
    if (gid != static_cast<gid_t>(-1)) (void)!fchown(fd, static_cast<uid_t>(-1), gid);
    // The mode given at creation is cut by the umask; fchmod is not, so this sets exactly 0640.
    fchmod(fd, kAgentFileMode);
}

bool qn_sync(int fd) {
    while (fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool qn_sync_dir(const char* path) {
    Fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.ok() && qn_sync(dir.get());
}

namespace {

// A name with a slash would be resolved through the directories it names, links included.
bool single_names(const char* a, const char* b) {
    if (strchr(a, '/') == nullptr && strchr(b, '/') == nullptr) return true;
    qn_log(2, 0, "refused a path where a name belongs : %s, %s", a, b);
    // Set after the log call, which could change errno itself.
    errno = EINVAL;
    return false;
}

}  // namespace

// After a short write the rest is sent: of 1000 bytes with 600 taken, at moves on by 600 and 400
// remain. A size of 0 succeeds without a write.
bool qn_write_all(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing ends the loop; repeating it could go on forever.
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<std::string> qn_dir_names(int dir_fd) {
    std::vector<std::string> names;
    // Opening "." makes a new open file with its own read position. A dup of dir_fd would share
    // the position and move it for the caller.
    Fd listed(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DirPtr listing(listed.ok() ? fdopendir(listed.get()) : nullptr);
    if (!listing) return names;
    listed.release();  // the listing owns it now
    while (const dirent* entry = readdir(listing.get()))
        if (!is_dot(entry->d_name)) names.emplace_back(entry->d_name);
    return names;
}

int qn_open_regular_at(int dir_fd, const char* name, int flags, mode_t mode) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end. O_TRUNC is held back
    // here, and the caller's own flags go to keep_if_regular, which truncates and restores
    // blocking mode once the type is known.
    return keep_if_regular(openat(dir_fd, name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode), flags);
}

// O_NOFOLLOW covers the last name only; links among the directories before it are still followed.
// qn_open_dir_nofollow is the call that checks those.
int qn_open_regular(const char* path, int flags, mode_t mode) { return qn_open_regular_at(AT_FDCWD, path, flags, mode); }

// Walks one name at a time, holding just the current directory. "/a//b/./c" opens "/", "a", "b"
// and "c", skipping the empty name and the dot, and parent then receives the state of "b". For a
// path without a real name, such as "/", parent gets the starting directory itself.
int qn_open_dir_nofollow(const std::string& path, bool create, struct stat* parent) {
    Fd current(open(!path.empty() && path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above{};
    if (!current.ok() || fstat(current.get(), &above) != 0) return -1;
    for (size_t pos = 0; pos < path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            errno = EINVAL;
            return -1;
        }
        int next = open_subdir(current.get(), name.c_str());
        if (next < 0 && errno == ENOENT && create) next = open_made_dir(current.get(), name.c_str(), 0775);
        if (next < 0) return -1;
        // The state must be read before adopt closes the current directory. Until then next has no
        // owner, which is why the error branch closes it by hand.
        if (fstat(current.get(), &above) != 0) {
            close(next);
            return -1;
        }
        current.adopt(next);
    }
    if (parent) *parent = above;
    return current.release();
}

// An entry that is already gone counts as success, any other stat error does not. For a directory
// the last removal decides, as it fails while something is left inside.
bool qn_unlink_at(int dir_fd, const char* name) {
    if (!single_names(name, name)) return false;
    struct stat st{};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dir_fd, name, 0) == 0;
    const int sub = open_subdir(dir_fd, name);
    if (sub >= 0) unlink_content(sub, name);
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

bool qn_copy_file_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (!single_names(from, to)) return false;
    Fd in(qn_open_regular_at(from_dir, from, O_RDONLY));
    if (!in.ok()) {
        qn_log(2, 0, "unable to open file for reading : %s", from);
        return false;
    }
    return copy_open_file(in.get(), to_dir, to, from, to);
}

// Copies one level of regular files, like qn_copy_dir, but makes no parent directories: to_dir
// must already be open.
bool qn_copy_dir_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (!single_names(from, to)) return false;
    Fd in(openat(from_dir, from, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) {
        qn_log(2, 0, "unable to open directory for copying : %s (%d)", from, errno);
        return false;
    }
    const mode_t mode = mode_of(in.get(), from, to, 0775, "0775");
    Fd out(open_made_dir(to_dir, to, mode));
    if (!out.ok()) {
        qn_log(2, 0, "unable to create directory : %s (%d)", to, errno);
        return false;
    }
    return copy_dir_content(in.release(), out.get(), from, to);
}
