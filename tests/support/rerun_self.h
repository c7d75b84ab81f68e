// Runs a disabled test of this very test program in a fresh exec of it, after
// a set-up of the child's own (a private /tmp, a bind-mounted file). The
// child is a new program: nothing of the parent's threads, locks or test state
// carries over. Everything is built before fork; between fork and exec the
// child runs only `prepare`, which must keep to system calls (no allocation).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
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

// The same with a private tmpfs as the child's /tmp: fixed paths there are
// its own, and what it (or a program it starts) leaves there goes with it.
inline int rerun_with_private_tmp(const std::string& filter) {
    return rerun_disabled_test(filter, [] {
        return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") == 0;
    });
}

}  // namespace varnik_test
