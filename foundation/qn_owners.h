// Owner types of the resources the agent holds: a file descriptor, a C
// stream, a directory stream, a loaded library and memory from malloc. Each
// releases its resource when it goes out of scope; every module uses these
// rather than a closer of its own. (Owners of the project's own objects sit
// with them: JsonTree and JsonOutfile in the JSON headers, CfgList in
// qn_read_config.h.)
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace agent_utils {

// An owned file descriptor (-1: none).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    explicit operator bool() const { return ok(); }
    // Gives up ownership: the caller closes the descriptor.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor now; the result of close, 0 when none was held.
    int reset() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }
    // Closes what it held and takes fd over.
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
// An owned C stream. Where the result of fclose matters (a file being
// written), call fclose(p.release()) and check it.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
// A library opened with dlopen.
using LibraryPtr = std::unique_ptr<void, LibraryCloser>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// Text (or any block) that malloc, strdup or a C interface handed over.
using CharsPtr = std::unique_ptr<char, FreeDeleter>;

}  // namespace agent_utils
