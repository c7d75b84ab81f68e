/*
 * Runs commands in a throwaway sandbox directory and collects their output and exit status.
 * Sandbox keeps the files and a growing piece of shell set-up text, and turns both into an
 * argument list for a SandboxProcess. SandboxProcess forks that command, while a reader thread
 * drains its two pipes into strings that share one mutex with the waiting and reading methods.
 * Users must be added before a start, because the set-up text is copied into the command line at
 * that moment.
 */
#include "sandbox_harness.h"
#include "support/read_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace varnik_test {
namespace {

constexpr milliseconds kPollStep{5};

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Does a single read, so the caller must know that data or end of file is waiting, and must hold
// the lock on the string. An interrupted read leaves the stream open for another try.
void append_from(int fd, std::string& to, bool& open) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) to.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) open = false;
}

// add_user pastes the name unquoted into shell text, so a space, quote or semicolon must not get
// through.
bool valid_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

// The condition is tested before the clock, so even a zero or negative timeout checks it once.
bool wait_until(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

std::string agent_binary() { return std::string(VARNIK_BINARY_DIR) + "/varnikd"; }
std::string sandbox_script() { return std::string(VARNIK_SOURCE_DIR) + "/tools/sandbox"; }

// ---- SandboxProcess ---------------------------------------------------------

SandboxProcess::SandboxProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    // Built before fork: the child of a threaded test may not allocate.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of other children; a stray copy of a write end would
    // hold back end of file. The dup2 copies below do not inherit the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);  // one group: the destructor ends the whole sandbox
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        execv(args[0], args.data());
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first.
    if (pid_ > 0) setpgid(pid_, pid_);
    // While the parent held a write end, the reader would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid_ < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return;
    }
    reader_ = std::thread(&SandboxProcess::read_output, this, out_pipe[0], err_pipe[0]);
}

SandboxProcess::~SandboxProcess() {
    if (pid_ > 0 && !reaped_) {
        // The negative pid addresses the whole group; the second call reaches the process itself
        // if the group could not be made.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int raw;
        waitpid(pid_, &raw, 0);
    }
    if (reader_.joinable()) reader_.join();
}

void SandboxProcess::read_output(int out_fd, int err_fd) {
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // poll skips a negative descriptor. Without this, a stream at its end would be reported
        // again at once and the loop would spin.
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Locked only after poll returns, so out(), err() and the waiters are not shut out while
        // the program is silent.
        std::lock_guard<std::mutex> lock(mutex_);
        if (fds[0].revents) append_from(out_fd, out_, out_open);
        if (fds[1].revents) append_from(err_fd, err_, err_open);
        changed_.notify_all();
    }
    close(out_fd);
    close(err_fd);
}

bool SandboxProcess::wait_for_output(const std::string& text, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Searches everything collected so far, so text split over two reads is still found. A program
    // that ends without writing it costs the full timeout.
    return changed_.wait_for(lock, timeout, [&] {
        return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
    });
}

pid_t SandboxProcess::inner_pid() const {
    // Once reaped, the pid may belong to another process.
    if (pid_ <= 0 || reaped_) return 0;
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

bool SandboxProcess::signal(int sig) const {
    const pid_t target = inner_pid();
    // A target of 0 would make kill signal the test's own process group.
    return target > 0 && kill(target, sig) == 0;
}

int SandboxProcess::wait_exit(milliseconds timeout) {
    // A process can be reaped only once, so later calls get the stored status.
    if (reaped_) return status_;
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int raw = 0;
    const bool ended = wait_until([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; },
                                  std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    // The process keeps running after a timeout, and a later call can wait again.
    if (!ended) return -1;
    reaped_ = true;
    status_ = decode_status(raw);
    if (reader_.joinable()) reader_.join();  // every writer is gone with the sandbox
    return status_;
}

std::string SandboxProcess::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string SandboxProcess::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

RunResult SandboxProcess::result(milliseconds timeout) {
    RunResult r;
    // Waiting comes first: a successful wait joins the reader, which makes both strings complete.
    // After a timeout they hold the output so far.
    r.status = wait_exit(timeout);
    r.out = out();
    r.err = err();
    return r;
}

// ---- Sandbox ----------------------------------------------------------------

Sandbox::Sandbox() {
    std::string templ = std::string(VARNIK_BINARY_DIR) + "/sandbox-XXXXXX";
    // mkdtemp fills in the X's in place. On failure dir_ stays empty, and the destructor then does
    // nothing.
    if (mkdtemp(templ.data())) dir_ = templ;
}

// A daemon that left the sandbox's process group is found through its pidfile.
static void stop_detached_daemon(const Sandbox& sandbox) {
    std::string content, name;
    if (!sandbox.read_file("/var/run/varnik/varnikd.pid", content)) return;
    const pid_t pid = static_cast<pid_t>(atoi(content.c_str()));
    if (pid <= 0 || pid == getpid()) return;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    // The pidfile may be stale and its number reused, so the process name must match before the
    // signal is sent.
    if (std::getline(comm, name) && name == "varnikd") kill(pid, SIGKILL);
}

Sandbox::~Sandbox() {
    if (dir_.empty()) return;
    stop_detached_daemon(*this);
    std::error_code ec;
    // The overlay's work directories are left without permissions.
    for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions are added before the iterator steps into the directory. Symlinks are left
        // out because the change would land on their target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
}

bool Sandbox::is_root() { return geteuid() == 0; }

std::string Sandbox::upper_path(const std::string& inside) const {
    std::string path = inside;
    // Maps /var/run to /run: "/var/run/varnik/varnikd.pid" ends up as
    // "/run/upper/varnik/varnikd.pid" below dir_, and plain "/etc" as "/etc/upper".
    if (path.rfind("/var/run/", 0) == 0 || path == "/var/run") path = path.substr(4);
    const size_t slash = path.find('/', 1);
    const std::string top = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    return dir_ + "/" + top + "/upper" + rest;
}

void Sandbox::put_file(const std::string& inside, const std::string& content, mode_t mode) {
    const std::string path = upper_path(inside);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Set explicitly, since the mode of a newly created file is cut down by the umask.
    chmod(path.c_str(), mode);
}

void Sandbox::add_user(const std::string& name, bool in_varnik_group) {
    if (!valid_name(name)) return;
    // The shared group is added once, however many users follow. Exit codes 90, 91 and 92 tell
    // which set-up step failed.
    if (setup_.find("groupadd -f varnik") == std::string::npos) setup_ += "groupadd -f varnik || exit 90; ";
    // Many other groups first: membership must not depend on a short group list.
    if (in_varnik_group) {
        std::string others;
        for (int i = 0; i < 24; ++i) {
            const std::string g = "g" + std::to_string(i) + "_" + name;
            setup_ += "groupadd -f " + g + " || exit 91; ";
            others += g + ",";
        }
        setup_ += "useradd -M -N -G " + others + "varnik " + name + " || exit 92; ";
    } else {
        setup_ += "useradd -M -N " + name + " || exit 92; ";
    }
}

bool Sandbox::read_file(const std::string& inside, std::string& content) const {
    std::error_code ec;
    // On false the content is left untouched, so an empty file differs from a missing one.
    if (!fs::is_regular_file(upper_path(inside), ec)) return false;  // reading a directory would throw
    if (access(upper_path(inside).c_str(), R_OK) != 0) return false;
    content = read_all(upper_path(inside));
    return true;
}

bool Sandbox::exists(const std::string& inside) const {
    struct stat st;
    // lstat does not follow links, so a symlink counts even if its target does not resolve outside
    // the sandbox.
    return lstat(upper_path(inside).c_str(), &st) == 0;
}

bool Sandbox::wait_for_file(const std::string& inside, milliseconds timeout) const {
    return wait_until([&] { return exists(inside); }, timeout);
}

std::vector<std::string> Sandbox::as_user(const std::string& user, const std::vector<std::string>& options) const {
    // bash takes the word after the script as $0, so "$@" begins with the agent's path.
    std::vector<std::string> argv = {"/bin/bash", "-c", setup_ + "exec \"$@\"", "sandbox-setup"};
    if (!user.empty()) {
        // Here $1 is the user, and shift drops it before the agent's command line is used.
        argv[2] = setup_ + "u=$1; shift; exec /usr/bin/setpriv --reuid \"$u\" --regid \"$(id -g \"$u\")\" --init-groups -- \"$@\"";
        argv.push_back(user);
    }
    argv.push_back(agent_binary());
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

std::unique_ptr<SandboxProcess> Sandbox::start(const std::vector<std::string>& options, const std::string& user) {
    std::vector<std::string> argv = {"/bin/bash", sandbox_script(), "--upper", dir_};
    if (!is_root()) argv.push_back("--user");
    argv.push_back("--");
    const std::vector<std::string> inner = as_user(user, options);
    argv.insert(argv.end(), inner.begin(), inner.end());
    return std::make_unique<SandboxProcess>(argv);
}

std::unique_ptr<SandboxProcess> Sandbox::start_program(const std::vector<std::string>& program) {
    std::vector<std::string> argv = {"/bin/bash", sandbox_script(), "--upper", dir_};
    if (!is_root()) argv.push_back("--user");
    argv.insert(argv.end(), {"--", "/bin/bash", "-c", setup_ + "exec \"$@\"", "sandbox-setup"});
    argv.insert(argv.end(), program.begin(), program.end());
    return std::make_unique<SandboxProcess>(argv);
}

RunResult Sandbox::run(const std::vector<std::string>& options, const std::string& user, milliseconds timeout) {
    // The temporary process object lives until the result is returned, then its destructor kills
    // whatever outlasted the timeout.
    return start(options, user)->result(timeout);
}

RunResult Sandbox::run_beside(pid_t inside_pid, const std::vector<std::string>& options, const std::string& user,
                              milliseconds timeout) {
    std::vector<std::string> argv = {"/usr/bin/nsenter", "--target", std::to_string(inside_pid),
                                     "--mount", "--ipc", "--net", "--uts"};
    if (!is_root()) argv.push_back("--user");
    argv.push_back("--");
    const std::string saved = setup_;
    // Running useradd again would fail and end the shell with 92 before the agent started. The
    // text is put back for later starts.
    setup_.clear();  // the users exist already
    const std::vector<std::string> inner = as_user(user, options);
    setup_ = saved;
    argv.insert(argv.end(), inner.begin(), inner.end());
    return SandboxProcess(argv).result(timeout);
}

}  // namespace varnik_test
