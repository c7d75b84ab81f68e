// Small file tools of the Linux layer: the owned descriptor, a reusable read
// buffer, whole-file reads and paths under a root prefix. Every reader in
// platform/ builds on these; nothing outside platform/ needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/qn_owners.h"

namespace plat {

// The file-system root the readers look under: "/" unless a test points the
// whole layer at a captured tree. Set it only while no other thread reads.
const char* root();
void set_root(const char* path);
// Counts the calls of set_root, so that a descriptor opened under an earlier
// root is not used again.
uint32_t root_generation();

using Fd = agent_utils::Fd;

// Grows and keeps its memory, so a hot loop reads without allocating.
class Buffer {
public:
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    size_t size() const { return len_; }
    std::string_view view() const { return {data_.get(), len_}; }
    void clear() { len_ = 0; }
    // Room for at least n more bytes after size(), plus a terminating NUL.
    char* reserve_tail(size_t n);
    void grow_by(size_t n) { len_ += n; data_[len_] = '\0'; }
private:
    std::unique_ptr<char[]> data_;
    size_t cap_ = 0;
    size_t len_ = 0;
};

// Builds root + "/" + rel (rel starts with '/'); false when it does not fit.
bool make_path(char* out, size_t size, const char* root, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Reads the whole file to end of file (sizes from stat lie for /proc files).
bool read_file(const char* path, Buffer& buf);
// The same for a file the kernel renders whole at each read from its start (a
// process's stat, status or io): a read shorter than the room offered ends it,
// so a small file costs one read() and not a second one that only sees its end.
bool read_rendered_file(const char* path, Buffer& buf);
// The same for a path relative to an open directory.
bool read_rendered_file_at(int dir_fd, const char* rel, Buffer& buf);

// Number parsing on text that ends at end (no allocation, no locale).
bool parse_u64(const char*& p, const char* end, uint64_t& out);
bool parse_i64(const char*& p, const char* end, int64_t& out);
void skip_blanks(const char*& p, const char* end);
void skip_field(const char*& p, const char* end);

}  // namespace plat
