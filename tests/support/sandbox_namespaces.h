// Acting inside a running sandbox from a test: a program run in the namespaces
// of a process of the sandbox (beside the agent), or a piece of the test itself
// run on a thread that entered one of its namespaces (a socket, a segment).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/sandbox_harness.h"

namespace varnik_test {

// The command line that runs argv in the mount, IPC, network and UTS
// namespaces of inside_pid.
std::vector<std::string> beside_argv(pid_t inside_pid, const std::vector<std::string>& argv);

// Runs the program beside inside_pid and collects its output and status.
RunResult run_program_beside(pid_t inside_pid, const std::vector<std::string>& argv,
                             milliseconds timeout = kDefaultTimeout);

// Runs fn on a thread of its own that entered the namespace of kind nstype
// (CLONE_NEWNET, CLONE_NEWIPC) of the process; false when it could not enter.
// Threads that fn starts stay in that namespace.
bool in_namespace_of(pid_t pid, int nstype, const std::function<void()>& fn);

}  // namespace varnik_test
