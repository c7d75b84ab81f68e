// Runs a test body in a forked child with its own System V IPC namespace, so
// the fixed segment keys never reach the host's segments. The child's
// GoogleTest failures become its exit status; its segments are removed when
// the body ends, and the namespace dies with the child in any case.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "recwriter.h"

namespace test_ipc {

// Removes every segment a test may have made, on every way out of the body.
class SegmentsRemoved {
public:
    SegmentsRemoved() = default;
    SegmentsRemoved(const SegmentsRemoved&) = delete;
    SegmentsRemoved& operator=(const SegmentsRemoved&) = delete;
    ~SegmentsRemoved() {
        for (char id : {'X', 'S', 'T', 'U', 'R'}) recwriter::remove_segment(id);
    }
};

// A forked child that is always reaped.
class Child {
public:
    explicit Child(const std::function<void()>& body) : pid_(fork()) {
        if (pid_ != 0) return;
        int status = 1;
        if (unshare(CLONE_NEWIPC) == 0) {
            {
                SegmentsRemoved cleanup;
                body();
            }
            status = ::testing::Test::HasFailure() ? 1 : 0;
        } else {
            perror("unshare(CLONE_NEWIPC)");
        }
        fflush(stdout);
        _exit(status);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { wait(); }
    int wait() {
        if (pid_ > 0) {
            int st = 0;
            waitpid(pid_, &st, 0);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_;
    int status_ = -1;
};

inline void in_private_ipc(const std::function<void()>& body) {
    Child child(body);
    EXPECT_EQ(child.wait(), 0) << "the test body failed in its IPC namespace (see its output above)";
}

}  // namespace test_ipc
