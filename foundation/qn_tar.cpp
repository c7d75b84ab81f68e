#include "foundation/qn_tar.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <utility>
#include <unistd.h>
#include <vector>

#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"

namespace {

constexpr size_t kNameRoom = sizeof(tar_member_header::name);
constexpr off_t kLargestMember = 0xFFFFFFFFLL;

struct Walk {
    mtar_t* tar;
    bool failed = false;  // a write failed: the archive is unusable
};

using agent_utils::Fd;

bool fits_as_member(const std::string& member) {
    if (member.size() < kNameRoom) return true;
    qn_log(2, 0, "member name too long for the archive, left out: %s", member.c_str());
    return false;
}

// Names in alphasort order (strcoll), without "." and "..".
bool list_directory(int directory, std::vector<std::string>& names) {
    agent_utils::DirPtr listing(fdopendir(directory));
    if (!listing) {
        close(directory);
        return false;
    }
    while (const dirent* entry = readdir(listing.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return strcoll(a.c_str(), b.c_str()) < 0; });
    return true;
}

// Pads a member that delivered less than its header declared, so the
// archive stays readable from the next member on.
bool pad_member(mtar_t* tar) {
    static const char zeros[1024] = {};
    while (tar->remaining_data > 0) {
        const uint32_t piece = std::min<uint32_t>(tar->remaining_data, sizeof zeros);
        if (mtar_write_data(tar, zeros, piece) != MTAR_SUCCESS) return false;
    }
    return true;
}

// Copies exactly the size the header declared: a file that grew is cut.
bool copy_data(mtar_t* tar, int fd) {
    char buffer[1024];
    while (tar->remaining_data > 0) {
        const size_t want = std::min<uint32_t>(tar->remaining_data, sizeof buffer);
        const ssize_t got = read(fd, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (mtar_write_data(tar, buffer, static_cast<uint32_t>(got)) != MTAR_SUCCESS) return false;
    }
    return pad_member(tar);
}

int open_regular(int directory, const char* name) {
    const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

void add_file(Walk& walk, int directory, const char* name, const std::string& member, const struct stat* info) {
    if (!fits_as_member(member)) return;
    if (info->st_size > kLargestMember) {
        qn_log(2, 0, "file too large for the archive, left out: %s", member.c_str());
        return;
    }
    const Fd file(open_regular(directory, name));
    if (file.get() < 0) {
        qn_log(2, 0, "opening file: %s", member.c_str());
        return;
    }
    if (mtar_write_file_header(walk.tar, member.c_str(), info) != MTAR_SUCCESS) {
        qn_log(2, 0, "qn_tar_add_file:mtar_write_file_header");
        walk.failed = true;
        return;
    }
    if (!copy_data(walk.tar, file.get())) {
        qn_log(2, 0, "issue writing tar");
        walk.failed = true;
    }
}

void add_dir(Walk& walk, int parent, const char* name, const std::string& member, const struct stat* info);

std::string member_path(const std::string& directory, const std::string& name) {
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory).append(1, '/').append(name);
    return path;
}

void add_entry(Walk& walk, int directory, const std::string& name, const std::string& member) {
    struct stat info;
    if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        qn_log(2, 0, "unable to stat %s", member.c_str());
    } else if (S_ISDIR(info.st_mode)) {
        add_dir(walk, directory, name.c_str(), member, &info);
    } else if (S_ISREG(info.st_mode)) {
        add_file(walk, directory, name.c_str(), member, &info);
    } else {
        // The bundle is uploaded: a link could carry any file of the host.
        qn_log(3, 0, "not a regular file or directory, left out of the archive: %s", member.c_str());
    }
}

void add_dir(Walk& walk, int parent, const char* name, const std::string& member, const struct stat* info) {
    if (!fits_as_member(member)) return;
    if (mtar_write_dir_header(walk.tar, member.c_str(), info) != MTAR_SUCCESS) {
        qn_log(2, 0, "qn_tar_add_dir:mtar_write_dir_header");
        walk.failed = true;
        return;
    }
    Fd directory(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) return;
    const Fd kept(fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
    std::vector<std::string> names;
    if (kept.get() < 0 || !list_directory(directory.release(), names)) return;
    for (const std::string& child : names) {
        if (walk.failed) return;
        add_entry(walk, kept.get(), child, member_path(member, child));
    }
}

// "/a/b" -> parent "/a", last "b"; "b" -> ".", "b"; "/b" -> "/", "b".
struct SplitPath {
    std::string parent;
    std::string last;
};

SplitPath split_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string(1, '.'), std::string(path)};
    const std::string_view parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    return {std::string(parent), std::string(path.substr(slash + 1))};
}

bool finish_archive(mtar_t* tar, bool failed) {
    const bool ended = !failed && mtar_finalize(tar) == MTAR_SUCCESS;
    const bool closed = mtar_close(tar) == MTAR_SUCCESS;
    return ended && closed;
}

}  // namespace

const char* qn_tar_create(const char* directory) {
    static char archive[260];
    struct stat info;
    if (lstat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) {
        qn_log(2, 0, "unable to stat %s", directory);
        return nullptr;
    }
    const int n = snprintf(archive, sizeof archive, "%s.tar", directory);
    if (n < 0 || static_cast<size_t>(n) >= sizeof archive) {
        qn_log(2, 0, "archive name too long: %s.tar", directory);
        return nullptr;
    }
    const auto [parent, last] = split_path(directory);
    const Fd base(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0 || last.empty()) {
        qn_log(2, 0, "unable to stat %s", directory);
        return nullptr;
    }
    mtar_t tar;
    if (mtar_open(&tar, archive, "w") != MTAR_SUCCESS) return nullptr;
    Walk walk{&tar};
    add_dir(walk, base.get(), last.c_str(), last, &info);
    if (!finish_archive(&tar, walk.failed)) {
        // A cut archive would be uploaded as if it were whole.
        qn_log(2, 0, "issue writing tar");
        unlink(archive);
        return nullptr;
    }
    return archive;
}

void qn_tar_add_dir(mtar_t* tar, const char* member, const struct stat* info) {
    Walk walk{tar};
    add_dir(walk, AT_FDCWD, member, member, info);
}

void qn_tar_add_file(mtar_t* tar, const char* member, const struct stat* info) {
    Walk walk{tar};
    add_file(walk, AT_FDCWD, member, member, info);
}
