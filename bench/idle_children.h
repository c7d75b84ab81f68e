// Idle child processes with three threads each, for the benchmarks that read
// /proc: spawned on construction, killed and reaped on scope exit.
#pragma once

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct IdleChildren {
    std::vector<pid_t> pids;
    explicit IdleChildren(int n) {
        for (int i = 0; i < n; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                std::thread a([] { pause(); });
                std::thread b([] { pause(); });
                pause();
                _exit(0);
            }
            if (pid < 0) break;
            pids.push_back(pid);
        }
        usleep(200000);  // let the threads start
    }
    IdleChildren(const IdleChildren&) = delete;
    IdleChildren& operator=(const IdleChildren&) = delete;
    ~IdleChildren() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
};
