#include "support/sandbox_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace varnik_test {

namespace {

const char* namespace_file(int nstype) {
    switch (nstype) {
    case CLONE_NEWNET: return "net";
    case CLONE_NEWIPC: return "ipc";
    case CLONE_NEWUTS: return "uts";
    default: return nullptr;
    }
}

}  // namespace

std::vector<std::string> beside_argv(pid_t inside_pid, const std::vector<std::string>& argv) {
    std::vector<std::string> out = {"/usr/bin/nsenter", "--target", std::to_string(inside_pid),
                                    "--mount",          "--ipc",    "--net",
                                    "--uts"};
    if (!Sandbox::is_root()) out.push_back("--user");
    out.push_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

RunResult run_program_beside(pid_t inside_pid, const std::vector<std::string>& argv, milliseconds timeout) {
    return SandboxProcess(beside_argv(inside_pid, argv)).result(timeout);
}

bool in_namespace_of(pid_t pid, int nstype, const std::function<void()>& fn) {
    const char* name = namespace_file(nstype);
    if (!name || pid <= 0) return false;
    bool entered = false;
    std::thread([&] {
        const int fd = open(("/proc/" + std::to_string(pid) + "/ns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = setns(fd, nstype) == 0;
        close(fd);
        if (entered) fn();
    }).join();
    return entered;
}

}  // namespace varnik_test
