// Whole-program test harness: runs the real build/varnikd inside tools/sandbox
// with given files, users and options, captures its output, waits for lines,
// sends signals, collects the exit status and reads the files it left.
// Every test that starts the agent uses it; all cleanup is in destructors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace varnik_test {

using std::chrono::milliseconds;
constexpr milliseconds kDefaultTimeout{10000};

// Exit code, or 128 + signal number for a process ended by a signal; -1 when
// it did not end in time.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A process started in a sandbox (or entered into one), output captured.
class SandboxProcess {
public:
    explicit SandboxProcess(const std::vector<std::string>& argv);
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    // True once the text appeared on standard output or error.
    bool wait_for_output(const std::string& text, milliseconds timeout = kDefaultTimeout);
    // The pid of the command inside (the sandbox's child); 0 when gone.
    pid_t inner_pid() const;
    bool signal(int sig) const;
    int wait_exit(milliseconds timeout = kDefaultTimeout);
    std::string out() const;
    std::string err() const;
    RunResult result(milliseconds timeout = kDefaultTimeout);

private:
    void read_output(int out_fd, int err_fd);
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::thread reader_;
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    static bool is_root();
    // Places a file that the agent finds at `inside` (before start).
    void put_file(const std::string& inside, const std::string& content, mode_t mode = 0644);
    // Creates the user (and the group varnik) inside the sandbox before start.
    void add_user(const std::string& name, bool in_varnik_group);
    // Where a file written inside at `inside` lies on the host.
    std::string upper_path(const std::string& inside) const;
    bool read_file(const std::string& inside, std::string& content) const;
    bool exists(const std::string& inside) const;
    bool wait_for_file(const std::string& inside, milliseconds timeout = kDefaultTimeout) const;

    // Starts build/varnikd with the options, as root or as the named user.
    std::unique_ptr<SandboxProcess> start(const std::vector<std::string>& options, const std::string& user = "");
    RunResult run(const std::vector<std::string>& options, const std::string& user = "",
                  milliseconds timeout = kDefaultTimeout);
    // Starts another program (argv[0] a full path) as root, after the users' set-up.
    std::unique_ptr<SandboxProcess> start_program(const std::vector<std::string>& argv);
    // Runs build/varnikd inside the namespaces of a process already running in this sandbox.
    RunResult run_beside(pid_t inside_pid, const std::vector<std::string>& options, const std::string& user = "",
                         milliseconds timeout = kDefaultTimeout);

private:
    std::vector<std::string> as_user(const std::string& user, const std::vector<std::string>& options) const;
    std::string dir_;
    std::string setup_;
};

// Polls the condition until it holds or the time is up.
bool wait_until(const std::function<bool()>& done, milliseconds timeout = kDefaultTimeout);

std::string agent_binary();
std::string sandbox_script();

}  // namespace varnik_test
