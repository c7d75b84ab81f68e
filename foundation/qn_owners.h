// Owner types of the operating-system resources the agent holds: a file
// descriptor, a C stream, a directory stream and a loaded library. Each
// closes its resource when it goes out of scope; every module uses these
// rather than a closer of its own.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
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
    // Gives up ownership: the caller closes the descriptor.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor now; the result of close, 0 when none was held.
    int reset() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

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

}  // namespace agent_utils
