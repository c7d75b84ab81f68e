#include "platform/plat_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace plat {

namespace {
std::string g_root = "/";
uint32_t g_root_generation = 0;
}

const char* root() { return g_root.c_str(); }
void set_root(const char* path) {
    g_root = (path && *path) ? path : "/";
    ++g_root_generation;
}
uint32_t root_generation() { return g_root_generation; }

char* Buffer::reserve_tail(size_t n) {
    if (len_ + n + 1 > cap_) {
        size_t cap = cap_ ? cap_ : 1024;
        while (cap < len_ + n + 1) cap *= 2;
        auto bigger = std::make_unique<char[]>(cap);
        if (len_) memcpy(bigger.get(), data_.get(), len_);
        data_ = std::move(bigger);
        cap_ = cap;
    }
    return data_.get() + len_;
}

bool make_path(char* out, size_t size, const char* root, const char* fmt, ...) {
    // "/" as root adds nothing, so live paths stay the plain /proc paths.
    const char* prefix = (root && strcmp(root, "/") != 0) ? root : "";
    int n = snprintf(out, size, "%s", prefix);
    if (n < 0 || static_cast<size_t>(n) >= size) return false;
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(out + n, size - n, fmt, ap);
    va_end(ap);
    return m >= 0 && static_cast<size_t>(m) < size - n;
}

namespace {

constexpr size_t kReadRoom = 4096;

bool read_to_end(int dir_fd, const char* path, Buffer& buf, bool short_read_ends) {
    buf.clear();
    Fd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return false;
    for (;;) {
        char* tail = buf.reserve_tail(kReadRoom);
        ssize_t r = ::read(fd.get(), tail, kReadRoom);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        buf.grow_by(static_cast<size_t>(r));
        if (short_read_ends && static_cast<size_t>(r) < kReadRoom) break;
    }
    buf.reserve_tail(0)[0] = '\0';
    return true;
}

}  // namespace

bool read_file(const char* path, Buffer& buf) { return read_to_end(AT_FDCWD, path, buf, false); }

bool read_rendered_file(const char* path, Buffer& buf) { return read_to_end(AT_FDCWD, path, buf, true); }

bool read_rendered_file_at(int dir_fd, const char* rel, Buffer& buf) { return read_to_end(dir_fd, rel, buf, true); }

void skip_blanks(const char*& p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
}

void skip_field(const char*& p, const char* end) {
    skip_blanks(p, end);
    while (p < end && *p != ' ' && *p != '\t' && *p != '\n') ++p;
}

bool parse_u64(const char*& p, const char* end, uint64_t& out) {
    skip_blanks(p, end);
    if (p >= end || *p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    out = v;
    return true;
}

bool parse_i64(const char*& p, const char* end, int64_t& out) {
    skip_blanks(p, end);
    bool neg = p < end && *p == '-';
    if (neg) ++p;
    uint64_t v;
    if (!parse_u64(p, end, v)) return false;
    out = static_cast<int64_t>(neg ? 0 - v : v);
    return true;
}

}  // namespace plat
