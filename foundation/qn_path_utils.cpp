#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "foundation/qn_logging.h"
#include "foundation/qn_utils.h"

namespace {

constexpr size_t kPiece = 1024;
constexpr int kPiecesPerYield = 5;

using agent_utils::DirPtr;
using agent_utils::Fd;
using agent_utils::FilePtr;

std::string join(const std::string& directory, const char* name) { return directory + "/" + name; }

bool is_dot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Names of an open directory in alphasort order, without "." and "..".
// Takes ownership of fd.
std::vector<std::string> sorted_names(int fd, DirPtr& dir) {
    std::vector<std::string> names;
    dir.reset(fdopendir(fd));
    if (!dir) {
        close(fd);
        return names;
    }
    while (const dirent* entry = readdir(dir.get()))
        if (!is_dot(entry->d_name)) names.emplace_back(entry->d_name);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return strcoll(a.c_str(), b.c_str()) < 0; });
    return names;
}

// A subdirectory of an open directory, refused when the entry is a link.
int open_subdir(int parent, const char* name) {
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the content of an open directory depth first; links are removed, not followed.
void unlink_content(int fd, const std::string& shown) {
    DirPtr dir;
    const std::vector<std::string> names = sorted_names(fd, dir);
    if (!dir) return;
    const int dfd = dirfd(dir.get());
    for (const std::string& name : names) {
        const std::string path = join(shown, name.c_str());
        struct stat st{};
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            qn_log(2, 0, "unable to stat %s", path.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = open_subdir(dfd, name.c_str());
            if (sub >= 0) unlink_content(sub, path);
            unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dfd, name.c_str(), 0);
        }
    }
}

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
        if (part != UINT64_MAX) total += part;
    }
    return total;
}

bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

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
        if (!write_all(out, piece, static_cast<size_t>(n))) {
            qn_log(2, 0, "failed to write to destination file [%s] : %d", destination.c_str(), errno);
            return false;
        }
    }
}

mode_t mode_of(const std::string& source, const std::string& destination, mode_t fallback, const char* fallback_text) {
    struct stat st{};
    if (stat(source.c_str(), &st) == 0) return st.st_mode & 0777;
    qn_log(2, 0, "Unable to stat file:%s, err:%s, setting new_file:%s, mode to:%s", source.c_str(), strerror(errno),
           destination.c_str(), fallback_text);
    return fallback;
}

bool gzip_stream(FILE* in, gzFile out) {
    char piece[kPiece];
    int pieces = 0;
    for (;;) {
        const size_t n = fread(piece, 1, sizeof piece, in);
        if (n == 0) return !ferror(in);
        if (gzwrite(out, piece, static_cast<unsigned>(n)) <= 0) return false;
        if (++pieces % kPiecesPerYield == 0) sched_yield();
    }
}

}  // namespace

bool qn_unlink_dir(const std::string& directory) {
    // A link given as the tree is not emptied: its target is not ours to remove.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) unlink_content(fd, directory);
    return rmdir(directory.c_str()) == 0;
}

bool qn_unlink(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) return qn_unlink_dir(path);
    return unlink(path.c_str()) == 0;
}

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
    Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        qn_log(2, 0, "unable to open file for reading : %s", source.c_str());
        return false;
    }
    const mode_t mode = mode_of(source, destination, 0664, "0664");
    Fd out(open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out.ok()) {
        qn_log(2, 0, "unable to open file for writing : %s", destination.c_str());
        return false;
    }
    return copy_content(in.get(), out.get(), source, destination);
}

bool qn_copy_dir(const std::string& source, const std::string& destination) {
    const int fd = open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    DirPtr dir;
    const std::vector<std::string> names = sorted_names(fd, dir);
    if (!dir) return true;
    const mode_t mode = mode_of(source, destination, 0775, "0775");
    agent_utils::qn_recursive_mkdir(destination.c_str(), static_cast<int>(mode), 0, nullptr);
    bool ok = true;
    for (const std::string& name : names) {
        const std::string from = join(source, name.c_str());
        struct stat st{};
        if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            qn_log(2, 0, "unable to find file to copy : %s (%d)", from.c_str(), errno);
            ok = false;
            continue;
        }
        if (S_ISLNK(st.st_mode)) continue;  // never copy what a link points at
        if (!qn_copy_file(from, join(destination, name.c_str()))) ok = false;
    }
    return ok;
}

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
    FilePtr in(fopen(path.c_str(), "rbe"));
    if (!in) {
        qn_log(2, 0, "Unable to open %s for reading (%d)", path.c_str(), errno);
        return false;
    }
    const std::string output = path + ".gz";
    Fd out(agent_utils::qn_open(output.c_str(), "wb", 0664));
    if (!out.ok()) {
        qn_log(2, 0, "Unable to open %s for writing (%d)", output.c_str(), errno);
        return false;
    }
    gzFile gz = gzdopen(out.get(), "wb");
    if (!gz) {
        qn_log(2, 0, "Unable to open %s for compressed writing (%d)", output.c_str(), errno);
        out.reset();
        unlink(output.c_str());
        return false;
    }
    out.release();  // the gzip stream closes it
    bool ok = gzip_stream(in.get(), gz);
    if (fclose(in.release()) != 0) ok = false;
    if (gzclose(gz) != Z_OK) ok = false;
    if (!ok) {
        unlink(output.c_str());
        return false;
    }
    unlink(path.c_str());
    return true;
}
