// Runs a disabled test of this very test program in a fresh exec of it, after
// a set-up of the child's own (a private /tmp, a bind-mounted file). The
// child is a new program: nothing of the parent's threads, locks or test state
// carries over. Everything is built before fork; between fork and exec the
// child runs only `prepare`, which must keep to system calls (no allocation).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/child_wait.h"

namespace varnik_test {

// Exit codes of the child when it gave up before running the test.
inline constexpr int kRerunPrepareFailed = 99;
inline constexpr int kRerunExecFailed = 98;
inline constexpr int kRerunNoProgram = 95;

// The child's exit status; the test named by filter runs with
// --gtest_also_run_disabled_tests. prepare returns false to give up.
inline int rerun_disabled_test(const std::string& filter, const std::function<bool()>& prepare = {}) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter_arg = "--gtest_filter=" + filter;
    std::string also_disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter_arg.c_str()),
                               also_disabled.data(), nullptr};
    // Opened first: the set-up may hide the program's own path (it may lie below /tmp).
    const int program = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (program < 0) return kRerunNoProgram;
    const pid_t pid = fork();
    if (pid == 0) {
        if (prepare && !prepare()) _exit(kRerunPrepareFailed);
        fexecve(program, argv.data(), environ);
        _exit(kRerunExecFailed);
    }
    close(program);
    if (pid < 0) return kRerunNoProgram;
    return wait_child_exit(pid);
}

// The checkout and the build tree, where they lie under /tmp: made again at
// their paths over a private /tmp, so that the child still finds its programs
// and files there. Every path is formatted before the fork; the child opens
// the directories in its own mount namespace (a mount of another namespace
// cannot be bound) on fixed descriptor numbers.
class TreeUnderTmp {
public:
    TreeUnderTmp() {
        for (const char* dir : {VARNIK_SOURCE_DIR, VARNIK_BINARY_DIR}) {
            std::error_code ec;
            const std::string path = std::filesystem::weakly_canonical(dir, ec).string();
            if (ec || path.rfind("/tmp/", 0) != 0) continue;
            bool inside = false;
            for (const Bind& b : binds_) inside = inside || path == b.target || path.rfind(b.target + "/", 0) == 0;
            if (inside) continue;
            for (size_t at = path.find('/', 5); at != std::string::npos; at = path.find('/', at + 1))
                points_.push_back(path.substr(0, at));
            points_.push_back(path);
            const int fd = kFirstFd + static_cast<int>(binds_.size());
            binds_.push_back({fd, "/proc/self/fd/" + std::to_string(fd), path});
        }
    }
    // In the child, after its mount namespace was made and before /tmp is
    // covered: system calls only.
    bool open_all() const {
        for (const Bind& b : binds_) {
            const int fd = open(b.target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || dup3(fd, b.fd, O_CLOEXEC) < 0) return false;
            close(fd);
        }
        return true;
    }
    // In the child, after the private /tmp is mounted.
    bool restore() const {
        for (const std::string& point : points_) mkdir(point.c_str(), 0755);
        for (const Bind& b : binds_) {
            if (mount(b.source.c_str(), b.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
            close(b.fd);
        }
        return true;
    }

private:
    static constexpr int kFirstFd = 900;
    struct Bind {
        int fd;
        std::string source, target;
    };
    std::vector<std::string> points_;
    std::vector<Bind> binds_;
};

// The same with a private tmpfs as the child's /tmp: fixed paths there are
// its own, and what it (or a program it starts) leaves there goes with it.
inline int rerun_with_private_tmp(const std::string& filter) {
    const TreeUnderTmp tree;
    return rerun_disabled_test(filter, [&tree] {
        return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               tree.open_all() && mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") == 0 && tree.restore();
    });
}

}  // namespace varnik_test
