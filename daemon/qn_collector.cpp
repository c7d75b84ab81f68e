#include "daemon/qn_collector.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "collection/qn_os.h"
#include "collection/qn_thread_executor.h"
#include "daemon/qn_api_polled_data_config.h"
#include "daemon/qn_collection_path.h"
#include "daemon/qn_collector_api.h"
#include "daemon/qn_config.h"
#include "daemon/qn_config_test.h"
#include "daemon/qn_data_collection.h"
#include "daemon/qn_diagnostics.h"
#include "exchange/qn_shm_dump.h"
#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_time_util.h"
#include "foundation/qn_utils.h"
#include "logdata/qn_log_monitor.h"
#include "platform/plat_file.h"
#include "polled/qn_polled_data.h"
#include "polled/qn_port_server.h"

int g_debug = 0;
std::atomic<int> g_pending_signals[_NSIG];
int g_upload_app_config_init = 0;
char* g_polled_config_text = nullptr;
unsigned char g_server_requests[kServerRequestCount];
CollectorLoopState g_collector_loop_state;

int32_t qn_data_keep_in_force() { return g_collector_loop_state.data_keep.value_or(qn_config->DataKeep); }

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

namespace {

constexpr const char* kAgentVersion = "0.182.0";
constexpr const char* kAgentBuild = "98a03621";
constexpr const char* kPackageName = "varnikd";
constexpr const char* kAgentGroup = "varnik";
constexpr uint64_t kCollectorIdRetryMs = 60000;
constexpr uint64_t kPrunePeriod = 10;  // s between two prunes of the data directory

constexpr const char* overlay_funcs[] = {
    "qn_libc_fork",  "qn_libc_close",  "qn_libc_dup",    "qn_libc_dup2",     "qn_libc_fread",
    "qn_libc_read",  "qn_libc_write",  "qn_libc_fwrite", "qn_libc_writev",   "qn_libc_readv",
    "qn_libc_pwrite", "qn_libc_pread", "qn_libc_accept", "qn_libc_connect",  "qn_libc_send",
    "qn_libc_recv",  "qn_libc_sendto", "qn_libc_recvfrom", "qn_libc_sendmsg", "qn_libc_recvmsg",
    nullptr,
};

// Signals that keep their default action: stop, core or reaping.
constexpr int kDefaultActionSignals[] = {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGKILL,
                                         SIGBUS,  SIGSEGV, SIGSYS, SIGCHLD, SIGSTOP};

const char* g_program_name = "varnikd";  // argv[0], for the user check

std::string piddir() { return qn_config->head.piddir; }
const char* config_file() { return g_collection_path.config_file.c_str(); }
const char* yes_no(bool v) { return v ? "True" : "False"; }

// ---- "config:" lines -------------------------------------------------------

enum class Shown { Flag, Blacklist, BwList, Jvl, FilterSize, Int, UInt };

struct ConfigLine {
    const char* label;
    Shown shown;
    bool collect_config::*flag = nullptr;
    int index = 0;
    int32_t collect_config::*i32 = nullptr;
    uint32_t collect_config::*u32 = nullptr;
};

constexpr ConfigLine kConfigLines[] = {
    {"NIPD", Shown::Flag, &collect_config::NIPD},
    {"NonInterceptedTCP", Shown::Flag, &collect_config::NonInterceptedTCP},
    {"NonInterceptedUDP", Shown::Flag, &collect_config::NonInterceptedUDP},
    {"SocketDetails", Shown::Flag, &collect_config::SocketDetails},
    {"FileDetails", Shown::Flag, &collect_config::FileDetails},
    {"ThreadInfo.blacklist", Shown::Blacklist, nullptr, BW_THREAD_INFO},
    {"ThreadInfo.bw_list", Shown::BwList, nullptr, BW_THREAD_INFO},
    {"SocketInfo.blacklist", Shown::Blacklist, nullptr, BW_SOCKET_INFO},
    {"SocketInfo.bw_list", Shown::BwList, nullptr, BW_SOCKET_INFO},
    {"FileInfo.blacklist", Shown::Blacklist, nullptr, BW_FILE_INFO},
    {"FileInfo.bw_list", Shown::BwList, nullptr, BW_FILE_INFO},
    {"StreamLogs", Shown::Flag, &collect_config::StreamLogs},
    {"KeepLogFilesCurrent", Shown::Flag, &collect_config::KeepLogFilesCurrent},
    {"MaxUploadSize", Shown::Int, nullptr, 0, &collect_config::MaxUploadSize},
    {"Inject", Shown::Flag, &collect_config::Inject},
    {"PreloadLibrary", Shown::Flag, &collect_config::PreloadLibrary},
    {"JVLDataFormat", Shown::Jvl},
    {"RequireWebCert", Shown::Flag, &collect_config::RequireWebCert},
    {"BlockedSourceIP size", Shown::FilterSize, nullptr, BlockedSourceIP},
    {"AllowedSourceIP size", Shown::FilterSize, nullptr, AllowedSourceIP},
    {"BlockedSourcePort size", Shown::FilterSize, nullptr, BlockedSourcePort},
    {"AllowedSourcePort size", Shown::FilterSize, nullptr, AllowedSourcePort},
    {"BlockedPeerIP size", Shown::FilterSize, nullptr, BlockedPeerIP},
    {"AllowedPeerIP size", Shown::FilterSize, nullptr, AllowedPeerIP},
    {"BlockedPeerPort size", Shown::FilterSize, nullptr, BlockedPeerPort},
    {"AllowedPeerPort size", Shown::FilterSize, nullptr, AllowedPeerPort},
    {"summary period ms", Shown::UInt, nullptr, 0, nullptr, &collect_config::SummaryPeriod},
    {"collect period ms", Shown::UInt, nullptr, 0, nullptr, &collect_config::CollectPeriod},
    {"NIPD period ms", Shown::UInt, nullptr, 0, nullptr, &collect_config::NIPDPeriod},
    {"Network Timeout sec", Shown::Int, nullptr, 0, &collect_config::NetworkTimeout},
};
static_assert(std::size(kConfigLines) == 30);

std::string config_value(const collect_config& c, const ConfigLine& line) {
    switch (line.shown) {
    case Shown::Flag: return yes_no(c.*line.flag);
    case Shown::Blacklist: return yes_no(c.bw_lists[line.index].blacklist);
    case Shown::BwList: return c.bw_lists[line.index].bw_list.value_or("");
    case Shown::Jvl: return yes_no(c.jvl_output.v[0]);
    case Shown::FilterSize:
        return std::to_string(c.socket_filters ? c.socket_filters->lists[line.index].size() : 0);
    case Shown::Int: return std::to_string(c.*line.i32);
    case Shown::UInt: return std::to_string(c.*line.u32);
    }
    return "";
}

void log_settings_in_force() {
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& c = *held;
    for (const ConfigLine& line : kConfigLines)
        qn_log(4, 0, "config: %-26s%s", line.label, config_value(c, line).c_str());
}

// ---- group membership ------------------------------------------------------

// Every group of the user, grown until the list fits (no fixed room).
std::vector<gid_t> qn_user_group_list(const char* user, gid_t base) {
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(user, base, groups.data(), &count) != -1) {
            groups.resize(count);
            return groups;
        }
        groups.resize(std::max<size_t>(count, groups.size() * 2));
    }
}

// ---- one-shot actions ------------------------------------------------------

using agent_utils::LibraryPtr;

[[noreturn]] void self_test_fail(const char* step) {
    qn_perror(step);
    exit(1);
}

[[noreturn]] void run_self_test() {
    LibraryPtr lib(dlopen(g_collection_path.library_path.c_str(), RTLD_LAZY));
    if (!lib) {
        qn_log(2, 0, "dlopen failed - %s", dlerror());
        exit(1);
    }
    for (const char* const* name = overlay_funcs; *name; ++name) {
        if (!dlsym(lib.get(), *name)) {
            qn_log(2, 0, "We could not find %s (%s)", *name, dlerror());
            exit(1);
        }
    }
    lib.reset();
    constexpr const char* kTestFile = "/opt/varnik/testval.txt";
    FILE* f = fopen(kTestFile, "w+e");
    if (!f) self_test_fail("validate_lib_wrap: fopen");
    unsigned char bytes[128];
    memset(bytes, 0xAA, sizeof bytes);
    if (fwrite(bytes, 1, sizeof bytes, f) < sizeof bytes) self_test_fail("validate_lib_wrap: fwrite");
    rewind(f);
    if (fread(bytes, 1, sizeof bytes, f) < sizeof bytes) self_test_fail("validate_lib_wrap: fread");
    if (fclose(f) != 0) self_test_fail("validate_lib_wrap: fclose");
    if (unlink(kTestFile) != 0) self_test_fail("validate_lib_wrap: unlink");
    exit(0);
}

[[noreturn]] void dump_to_stdout(const arguments& args) {
    if (args.xml_dump_system) {
        agent_utils::qn_get_config_info(config_file(), 0);
        agent_utils::qn_os_test();  // the system file through a writer on descriptor 1
        printf("\n");
    } else if (args.xml_dump_shmem) {
        qn_shmem_dump(stdout, 0, nullptr);
    }
    exit(0);
}

struct RunFlags {
    bool quiet = false;
};

// Acts on one letter of the command line; one-shot letters end the process.
void act_on_letter(char letter, RunFlags& flags) {
    const qn_config_snapshot held = qn_config.snapshot();
    const arguments& args = held->head;
    switch (letter) {
    case 'a':
        agent_utils::qn_get_config_info(config_file(), 0);
        // Said only when it was done: this platform attaches to nothing.
        if (agent_utils::qn_os_attach_all_procs())
            qn_log(4, 0, "Attached to all procs");
        else
            qn_log(2, 0, "Attaching to all procs is not done on this platform");
        exit(0);
    case 'b': {
        _set_path(args.libdir);
        agent_utils::qn_get_config_info(config_file(), 0);
        const qn_config_snapshot loaded = qn_config.snapshot();
        exit(qn_diag_command(*loaded, loaded->head.diag));
    }
    case 'c':
    case 'e':
    case 'f': exit(0);
    case 'd':
        g_debug = args.debug_level;
        qn_log(4, 0, "Debug level is %d", g_debug);
        agent_utils::qn_os_test();
        break;
    case 'l': qn_config_edit().head.preload_allowed = 0; break;
    case 'p': {
        const int pid = _pidfile_check(piddir());
        if (pid == 0) exit(1);
        printf("%d\n", pid);
        exit(0);
    }
    case 'q': flags.quiet = true; break;
    case 't': run_self_test();
    case 'u':
        _unpreload_intercept_library();
        exit(0);
    case 'x': dump_to_stdout(args);
    default: break;
    }
}

// ---- start-up steps --------------------------------------------------------

void check_user() {
    if (geteuid() == 0) return;
    if (!is_user_in_group(kAgentGroup)) {
        fprintf(stderr, "agent must be run from a user in the varnik group.\n");
        exit(1);
    }
    fprintf(stderr, "%s running without root privileges.\n", g_program_name);
}

bool stays_in_foreground() { return strpbrk(qn_config->head.option_letters, "dDq") != nullptr; }

bool daemonize() {
    const pid_t child = fork();
    if (child < 0) {
        printf("daemonize: call to fork() failed");
    } else if (child > 0) {
        exit(0);
    }
    if (setsid() < 0) printf("daemonize: call to setsid() failed");
    umask(0);
    if (chdir("/") != 0) qn_log(2, 0, "chdir failed with err:%s", strerror(errno));
    return true;
}

void redirect_standard_streams() {
    const bool ok = freopen("/dev/null", "r", stdin) && freopen("/dev/null", "w", stdout) &&
                    freopen("/dev/null", "w", stderr);
    if (!ok) qn_log(2, 0, "Error occurred redirecting stdin, stdout and stderr err:%s", strerror(errno));
}

void read_settings_and_check_tenant() {
    agent_utils::qn_get_config_info(config_file(), 1);
    if (!_check_tenant_id()) {
        _pidfile_delete(piddir());
        exit(2);
    }
}

// Signals are served once a second, as the loop serves them; a shut-down ends
// the wait at once.
void wait_between_requests() {
    for (uint64_t waited = 0; waited < kCollectorIdRetryMs && !qn_shutdown_pending(); waited += 1000) {
        _process_pending_signals();
        qn_sleep_unless_shutdown(1000);
    }
}

void wait_for_collector_id() {
    bool retry_logged = false;
    for (;;) {
        _process_pending_signals();
        const qn_config_snapshot asked = qn_config.snapshot();
        if (_do_config(kAgentConfig, asked->URLfront, asked->CollectorID, asked->Tenant) == 1)
            agent_utils::qn_get_config_info(config_file(), 1);
        const qn_config_snapshot c = qn_config.snapshot();
        if (strcmp(c->CollectorID, "0") != 0) break;
        if (!retry_logged) {
            qn_log(2, 0,
                   "Quendrel Agent (pid %d) could not retrieve a Collector ID from %s with Tenant %s.  "
                   "Will retry once a minute until successful.",
                   getpid(), c->URLfront, c->Tenant);
            retry_logged = true;
        }
        wait_between_requests();
    }
    if (retry_logged)
        qn_log(4, 0, "Quendrel Agent (pid %d) successfully retrieve a Collector ID, starting data collection.",
               getpid());
}

void talk_to_platform_before_start() {
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& c = *held;
    _do_config(kLogConfig, c.URLfront, c.CollectorID, c.Tenant);
    if (_do_collector(c.URLfront, c.CollectorID, c.Tenant) == 200) _do_collector_update();
    update_plugins_dir();
}

void prepare_data_and_polled_config() {
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& c = *held;
    if (c.PreloadLibrary && c.head.preload_allowed == 1) _preload_intercept_library();
    else _unpreload_intercept_library();
    qn_data_collect_cleanup(c.DataDir);
    qn_data_create_system_file(false);
    struct stat st;
    g_upload_app_config_init = stat(g_collection_path.init_file.c_str(), &st) == 0 ? 1 : 0;
    _post_time(c.URLfront, c.CollectorID, c.Tenant, c.hostname);
    qn_test_config_init();
    if (qn_get_polled_config(&g_polled_config_text, c) == 0) {
        qn_log(4, 0, "Failed to retrieve polled data config, will request at a later time.");
        g_server_requests[kRequestPolledConfig] = 1;
    }
    pd_config_process(g_polled_config_text);
    agent_utils::qn_os_check_tsc_value();
    if (agent_utils::qn_os_get_clockfreq() == 1) qn_log(3, 0, "problem getting the clock frequency");
}

void handle_crash_leftovers() {
    const std::string& backtrace = g_collection_path.backtrace_file;
    if (backtrace.empty() || access(backtrace.c_str(), F_OK) != 0) return;
    qn_log(4, 0, "Backtrace file detected, generating diagnostic output");
    qn_upload_diag(*qn_config.snapshot());
    unlink(backtrace.c_str());
    const std::string& core = g_collection_path.coredump_file;
    if (!core.empty() && access(core.c_str(), F_OK) == 0) unlink(core.c_str());
}

[[noreturn]] void shut_down() {
    errno = 0;
    qn_write_log("Quendrel Agent Exiting");
    const qn_config_snapshot c = qn_config.snapshot();
    if (c->IncludeDiagnosticsOnExit) {
        const std::string dir = std::string(c->DataDir) + "/qn-diag";
        qn_log(4, 0, "diagnostic output written to %s", qn_diag_bundle(*c, dir.c_str()).c_str());
    }
    _unpreload_intercept_library();
    pd_stop();
    g_thread_executor.stop();
    _pidfile_delete(piddir());
    qn_jmx_thread_stop();
    qn_agent_exit(0);
}

void reload_settings() {
    qn_test_config_init();
    pd_config_process(g_polled_config_text);
    agent_utils::qn_get_config_info(config_file(), 0);
    g_collector_loop_state.data_keep.reset();
}

}  // namespace

// ---- signals ---------------------------------------------------------------

namespace {

bool is_shutdown_signal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGUSR1; }

// The shut-down pipe: the handler writes a byte to it after raising the flag,
// so a wait that polls its read end ends at once, on whatever thread the
// signal landed. Made once and kept for the life of the process.
std::atomic<int> g_wake_write{-1};

int wake_read_end() {
    static const int read_end = [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            qn_log(2, 0, "pipe2() for the shut-down wake-up failed : %s", strerror(errno));
            return -1;
        }
        g_wake_write.store(ends[1]);
        return ends[0];
    }();
    return read_end;
}

}  // namespace

void signal_handler(int sig) {
    if (sig <= 0 || sig >= _NSIG) return;
    g_pending_signals[sig].store(1, std::memory_order_relaxed);
    const int wake = g_wake_write.load(std::memory_order_relaxed);
    if (!is_shutdown_signal(sig) || wake < 0) return;
    const int saved = errno;
    // A full pipe already wakes every waiter.
    [[maybe_unused]] const ssize_t n = write(wake, "x", 1);
    errno = saved;
}

int qn_shutdown_wake_fd() { return wake_read_end(); }

bool qn_shutdown_woke() {
    const int fd = wake_read_end();
    char bytes[64];
    // Emptied before the flag is read: the handler raises the flag first, so a
    // signal that comes after the check writes a byte that wakes the next wait.
    while (fd >= 0 && read(fd, bytes, sizeof bytes) > 0) {
    }
    return qn_shutdown_pending();
}

void qn_sleep_unless_shutdown(uint64_t ms) {
    const int fd = wake_read_end();
    const uint64_t until = qni_time_monotonic_ms() + ms;
    for (uint64_t now = qni_time_monotonic_ms(); now < until && !qn_shutdown_pending();
         now = qni_time_monotonic_ms()) {
        pollfd wake{fd, POLLIN, 0};
        // Without the pipe (it could not be made) the flag is looked at every 50 ms.
        const uint64_t step = fd >= 0 ? until - now : std::min<uint64_t>(until - now, 50);
        const int rc = poll(&wake, fd >= 0 ? 1 : 0, static_cast<int>(std::min<uint64_t>(step, INT32_MAX)));
        if (rc > 0 && qn_shutdown_woke()) return;
    }
}

void register_for_signals() {
    wake_read_end();
    agent_utils::qn_exec_set_abort(qn_shutdown_pending);
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (std::find(std::begin(kDefaultActionSignals), std::end(kDefaultActionSignals), sig) !=
            std::end(kDefaultActionSignals))
            continue;
        if (sigaction(sig, &action, nullptr) != 0) {
            char text[256];
            snprintf(text, sizeof text, "%s", strsignal(sig));
            qn_log(4, 0, "Failed to register for signal %02d (%s)", sig, text);
        }
    }
}

void _process_pending_signals() {
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (g_pending_signals[sig].exchange(0) == 0) continue;
        qn_log(2, 0, "signal recvd, %d", sig);
        qn_log(2, 0, "process signal %d", sig);
        if (is_shutdown_signal(sig)) shut_down();
        if (sig == SIGUSR2) reload_settings();
    }
}

bool qn_shutdown_pending() {
    for (int sig : {SIGINT, SIGTERM, SIGUSR1})
        if (g_pending_signals[sig].load(std::memory_order_relaxed) != 0) return true;
    return false;
}

[[noreturn]] void qn_agent_exit(int status) {
    fflush(nullptr);
    _exit(status);
}

// ---- pidfile ---------------------------------------------------------------

void _pidfile_name(std::string& out, const std::string& dir) { out = dir + "/" + "varnikd" + ".pid"; }

int _pidfile_check(const std::string& dir) {
    std::string name;
    _pidfile_name(name, dir);
    FILE* f = fopen(name.c_str(), "re");
    if (!f) return 0;
    char line[64];
    const bool got_line = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    int pid = 0;
    if (!got_line || sscanf(line, "%d", &pid) != 1 || pid <= 0) return 0;
    // Our own pid in the file is a leftover of an earlier process, not a rival.
    if (pid == getpid()) return 0;
    proc_stat status{};
    if (!agent_utils::qn_os_get_proc_stat(pid, &status) || !strstr(status.name, "varnikd")) return 0;
    return pid;
}

bool _pidfile_create(const std::string& dir) {
    if (access(dir.c_str(), F_OK) != 0) agent_utils::qn_recursive_mkdir(dir.c_str(), 0775, 1, kAgentGroup);
    std::string name;
    _pidfile_name(name, dir);
    // A fresh file only: a link planted in the pid directory is never followed.
    unlink(name.c_str());
    FILE* f = agent_utils::qn_fopen(name.c_str(), "wx", 0664);
    // A pidfile that is not written whole names no process: it counts as not made.
    const bool written = f && fprintf(f, "%d\n", getpid()) > 0;
    const bool closed = f && fclose(f) == 0;
    if (!written || !closed) {
        if (f) unlink(name.c_str());
        fprintf(stderr, "can't create: %s \n", name.c_str());
        qn_log(2, 0, "can't create: %s ", name.c_str());
        return false;
    }
    return true;
}

void _pidfile_delete(const std::string& dir) {
    std::string name;
    _pidfile_name(name, dir);
    if (unlink(name.c_str()) != 0) qn_log(2, 0, "can't unlink: %s", name.c_str());
}

// ---- checks ----------------------------------------------------------------

bool _check_tenant_id() {
    const qn_config_snapshot held = qn_config.snapshot();
    const char* tenant = held->Tenant;
    for (const char* p = tenant; *p; ++p) {
        if ((*p >= '0' && *p <= '9') || *p == '.') continue;
        qn_log(2, 0, "Tenant value of '%s' in %s is invalid.", tenant, config_file());
        qn_log(2, 0, "Agent process is exiting.  Contact Quendrel support.");
        return false;
    }
    return true;
}

bool is_user_in_group(const char* group) {
    const passwd* user = getpwuid(geteuid());
    if (!user) return false;
    for (gid_t gid : qn_user_group_list(user->pw_name, user->pw_gid)) {
        const struct group* entry = getgrgid(gid);
        if (entry && strcmp(entry->gr_name, group) == 0) return true;
    }
    return false;
}

namespace agent_utils {
void qn_print_version(FILE* stream) {
    fprintf(stream, "%s\n", qn_version_string());
    fprintf(stream, "Made by Quendrel. All rights reserved.\n\n");
}
}  // namespace agent_utils

// ---- main ------------------------------------------------------------------

int varnikd_main(int argc, char** argv) {
    if (argc > 0 && argv[0]) g_program_name = argv[0];
    read_arguments(argc, argv, &qn_config_edit().head);
    _set_path(qn_config->head.libdir);
    check_user();
    const bool attached = qn_shm_init(0);

    RunFlags flags;
    const qn_config_snapshot started = qn_config.snapshot();
    const arguments& args = started->head;
    for (int i = 0; i < args.option_count && args.option_letters[i]; ++i) act_on_letter(args.option_letters[i], flags);

    if (const int running = _pidfile_check(piddir())) {
        fprintf(stderr, "varnikd is already running, pid %d\n", running);
        exit(0);
    }
    register_for_signals();
    const bool daemonized = stays_in_foreground() ? false : daemonize();
    const bool echo = !daemonized && !flags.quiet;
    // Console lines are shown as they are written, also through a pipe.
    if (echo) setvbuf(stdout, nullptr, _IOLBF, 0);
    qn_init_logging(echo);
    qn_write_log("Quendrel Agent Started -- Agent Version %s %s%s (Package: %s, pid: %d)", kAgentVersion,
                 kAgentBuild, "", kPackageName, getpid());
    if (flags.quiet || daemonized) redirect_standard_streams();
    umask(0);
    if (!_pidfile_create(piddir())) {
        fprintf(stderr,
                "Unable to create pidfile, does the directory exist? You may need to reinstall to rebuild this "
                "directory\n");
        exit(3);
    }
    snprintf(qn_config_edit().CollectorID, sizeof qn_config->CollectorID, "%s", "0");
    read_settings_and_check_tenant();
    log_settings_in_force();
    if (!attached && !qn_shm_init(1)) {
        // The reason was logged before the console showed lines, and is throttled since.
        const char* why = qn_shm_last_failure();
        qn_log(2, 0, "shared memory open/creation failed%s%s", why[0] ? ": " : "", why);
        _pidfile_delete(piddir());
        exit(1);
    }
    wait_for_collector_id();
    talk_to_platform_before_start();
    read_settings_and_check_tenant();
    prepare_data_and_polled_config();
    handle_crash_leftovers();
    qn_log(4, 0, "Starting varnikd loop");
    _collector_loop();
}

// ---- later parts of this file ----------------------------------------------

namespace {

constexpr const char* kPluginCheckout = "/plugins/libexec/";
constexpr const char* kServiceName = "varnikd";
constexpr const char* kRestartCommand = "svcadm restart varnikd";

// Runs a command of fixed words with its standard output discarded.
int run_quietly(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int status = agent_utils::qn_exec_argv(argv.data(), null_out);
    if (null_out >= 0) close(null_out);
    return status;
}

// A member name that would land outside the plugins directory.
bool escapes(const std::string& member) {
    if (member.empty() || member[0] == '/') return !member.empty();
    size_t start = 0;
    while (start <= member.size()) {
        const size_t end = std::min(member.find('/', start), member.size());
        if (member.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// Lists the archive with the system's tar and refuses any member that escapes.
bool archive_members_stay_inside(const std::string& archive) {
    FILE* listing = tmpfile();
    if (!listing) return false;
    const char* argv[] = {"tar", "-tzf", archive.c_str(), nullptr};
    const int status = agent_utils::qn_exec_argv(argv, fileno(listing));
    bool inside = status == 0;
    rewind(listing);
    char line[4096];
    while (inside && fgets(line, sizeof line, listing)) {
        std::string member(line);
        if (!member.empty() && member.back() == '\n') member.pop_back();
        if (escapes(member)) {
            qn_log(2, 0, "plugins archive member %s lies outside the plugins directory; not extracted", member.c_str());
            inside = false;
        }
    }
    fclose(listing);
    return inside;
}

}  // namespace

void _do_collector_update() {
    const std::string admin = g_collection_path.library_dir + "/overwrite.conf";
    const int status = run_quietly({"pkgadd", "-a", admin.c_str(), "-d", kUpdatePackage, kServiceName});
    if (status != 0) {
        // Restarting would only fetch the same package again and fail again.
        qn_log(2, 0, "Upgrade failed, status %d", status);
    } else if (run_quietly({"svcadm", "restart", kServiceName}) == -1) {
        qn_log(4, 0, "could not execute cmd:%s, err:%s", kRestartCommand, strerror(errno));
    }
    unlink(kUpdatePackage);
}

void update_plugins_dir() {
    const std::string lib = g_collection_path.library_dir;
    const std::string checkout = lib + kPluginCheckout + ".git";
    if (checkout.size() >= 260) return;
    struct stat info;
    if (stat(checkout.c_str(), &info) == 0 || errno != ENOENT) return;
    const std::string plugins = lib + "/plugins", staged = lib + "/plugins2";
    if (access((staged + "/qn_polled.tgz").c_str(), F_OK) != 0) return;
    qn_unlink_dir(plugins);
    if (rename(staged.c_str(), plugins.c_str()) != 0) {
        qn_log(2, 0, "could not move %s to %s, err:%s", staged.c_str(), plugins.c_str(), strerror(errno));
        return;
    }
    const std::string archive = plugins + "/qn_polled.tgz";
    if (!archive_members_stay_inside(archive)) return;
    const char* argv[] = {"tar", "-xzf", archive.c_str(), "-C", plugins.c_str(), nullptr};
    if (agent_utils::qn_exec_argv(argv) == -1) qn_log(2, 0, "could not execute cmd:tar, err:%s", strerror(errno));
}

void _preload_intercept_library() {
    agent_utils::qn_exec_cmd("crle -u -e LD_PRELOAD=\"/usr/share/varnik/lib/secure/libvarnik32.so.1.0.1\"");
    agent_utils::qn_exec_cmd("crle -64 -u -e LD_PRELOAD=\"/usr/share/varnik/lib/secure/64/libvarnik64.so.1.0.1\"");
}

void _unpreload_intercept_library() {
    agent_utils::qn_exec_cmd("crle -u -e LD_PRELOAD=");
    agent_utils::qn_exec_cmd("crle -64 -u -e LD_PRELOAD=");
}

bool reload_plugins_dir() {
    const std::string checkout = g_collection_path.library_dir + kPluginCheckout;
    // Local changes survive the pull: stashed first, restored after.
    const std::vector<std::vector<const char*>> steps = {{"stash"}, {"pull", "origin", "master"}, {"stash", "pop"}};
    for (const auto& step : steps) {
        std::vector<const char*> words{"git", "-C", checkout.c_str()};
        words.insert(words.end(), step.begin(), step.end());
        if (run_quietly(words) == -1) {
            qn_log(2, 0, "system() could not fork.");
            return false;
        }
    }
    return true;
}

// ---- Pieces of the collector loop ----

void qn_collector_purge_uploads() {
    const std::string dir = qn_config->DataDir;
    int removed = 0;
    for (const std::string& name : qn_scandir(dir.c_str(), _is_upfile)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (path.size() >= 260 || stat(path.c_str(), &st) != 0) break;
        if (qn_unlink(path)) ++removed;
    }
    g_server_requests[kRequestPurgeUploads] = 0;
    if (removed > 0) qn_data_create_system_file(false);
}

namespace {

// Bytes an entry takes as the space check counts them (blocks x 512).
uint64_t entry_usage(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_blocks) * 512;
    const uint64_t used = qn_calc_dir_usage(path);
    return used == UINT64_MAX ? 0 : used;
}

// The per-removal lines of one prune step, at most one a second: thousands of
// removals must not cost thousands of log lines. The rest are told at the end.
class PruneLines {
public:
    PruneLines(const char* removed_format, const char* failed_format)
        : removed_format(removed_format), failed_format(failed_format) {}
    ~PruneLines() {
        if (quiet_removed > 0) qn_log(4, 0, removed_format, (std::to_string(quiet_removed) + " more entries").c_str());
        if (quiet_failed > 0) qn_log(2, 0, failed_format, (std::to_string(quiet_failed) + " more entries").c_str());
    }
    PruneLines(const PruneLines&) = delete;
    PruneLines& operator=(const PruneLines&) = delete;

    void removed(const std::string& path) {
        if (may_show()) qn_log(4, 0, removed_format, path.c_str());
        else ++quiet_removed;
    }
    void failed(const std::string& path) {
        if (may_show()) qn_log(2, 0, failed_format, path.c_str());
        else ++quiet_failed;
    }

private:
    bool may_show() {
        const uint64_t now = g_collector_clock.monotonic_sec();
        if (shown && now == shown_at) return false;
        shown = true;
        shown_at = now;
        return true;
    }
    const char* removed_format;
    const char* failed_format;
    bool shown = false;
    uint64_t shown_at = 0;
    unsigned quiet_removed = 0;
    unsigned quiet_failed = 0;
};

// The directory is measured once; each removal subtracts what it freed. Only
// while it cannot be measured is it tried again, and that counts as over the limit.
void prune_for_space(const std::string& dir) {
    const char* slash = !dir.empty() && dir.back() == '/' ? "" : "/";
    PruneLines lines("DiskSpacePruneOld - DiskSpace - removed old data - %s",
                     "DiskSpacePruneOld - DiskSpace - failed to prune old data - %s");
    DiskFigures figures;
    bool measured = false, logged = false;
    for (const std::string& name : qn_scandir(dir.c_str(), qn_upload_file_filter)) {
        if (!measured) measured = agent_utils::qn_measure_disk_space(figures);
        if (measured && agent_utils::qn_disk_space_within(figures, !logged)) return;
        logged = logged || measured;
        _process_pending_signals();
        const std::string path = dir + slash + name;
        const uint64_t freed = entry_usage(path);
        if (!qn_unlink(path)) {
            lines.failed(path);
            continue;
        }
        lines.removed(path);
        figures.used_bytes -= std::min(freed, figures.used_bytes);
        figures.free_kb += freed / 1024;
    }
}

// Names carry their UTC time; one without a time (the republished system
// file) is not pending data and never goes for its age.
void prune_for_age(const std::string& dir) {
    PruneLines lines("DiskSpacePruneOld - DiskSpaceTime - removed old data - %s",
                     "DiskSpacePruneOld - DiskSpaceTime - Failed to prune old data - %s");
    const auto names = qn_scandir(dir.c_str(), qn_upload_file_filter);
    const time_t now = g_collector_clock.wall_sec();
    for (const std::string& name : names) {
        const int64_t stamp = qn_upload_entry_time(name);
        if (stamp < 0) continue;
        const int64_t age = now - stamp;
        if (age < 0) continue;
        if (age / 3600 <= qn_config->DiskSpaceTime) return;
        _process_pending_signals();
        const std::string path = dir + "/" + name;
        if (qn_unlink(path))
            lines.removed(path);
        else
            lines.failed(path);
    }
}

}  // namespace

void qn_collector_prune_data_dir() {
    const std::string dir = qn_config->DataDir;
    prune_for_space(dir);
    prune_for_age(dir);
}

void qn_collector_serve_file_request() {
    const std::string path = g_requested_file_path;
    const std::string& config_file = g_collection_path.config_file;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const std::string message = "Can't open " + path + ": " + strerror(errno);
        qn_log(path.find("/varnik.tags") != std::string::npos ? 4 : 2, 0, "%s", message.c_str());
        _curl_upload(config_file, "error_msg", message.c_str(), 0);
    } else if (S_ISDIR(st.st_mode)) {
        const std::string message = "Expected File. " + path + " is a directory.";
        _curl_upload(config_file, "error_msg", message.c_str(), 0);
    } else {
        _curl_upload(path, "file_request", "success", 0);
    }
}

// ---- The collector loop ----

namespace {

// A host name that changed is taken over and a new system file tells the platform.
bool check_host_name() {
    char name[260];
    if (agent_utils::qn_gethostname(name, sizeof name) != 0 || strcmp(name, qn_config->hostname) == 0) return false;
    qn_config_update([&](collect_config& c) { snprintf(c.hostname, sizeof c.hostname, "%s", name); });
    qn_data_create_system_file(false);
    return true;
}

void send_alive() {
    _collector_alive(qn_config->URLfront, qn_config->CollectorID, qn_config->Tenant, qn_config->hostname);
}

// The JMX thread is handed the loop's own copy of the port record: the
// current settings record may be retired while the thread still runs.
void restart_jmx_thread_if_needed() {
    g_collector_loop_state.jmx_port = qn_config->port_thread_info;
    qn_jmx_thread_restart_if_needed(&g_collector_loop_state.jmx_port);
}

// Each handler serves one raised request and says whether it may be lowered.
bool serve_system_file() {
    qn_log(4, 0, "request received: system file");
    qn_data_create_system_file(!qn_sysfile_cache_expose());
    return true;
}

bool serve_agent_config() {
    qn_log(4, 0, "request received: config file");
    if (_do_config(kAgentConfig, qn_config->URLfront, qn_config->CollectorID, qn_config->Tenant) == 1) {
        agent_utils::qn_get_config_info(g_collection_path.config_file.c_str(), 0);
        g_collector_loop_state.data_keep.reset();
        g_thread_executor.stop();
        g_thread_executor.start();
        restart_jmx_thread_if_needed();
    }
    return true;
}

// A check without an answer is asked again in the next iteration.
bool serve_agent_update() {
    const long status = _do_collector(qn_config->URLfront, qn_config->CollectorID, qn_config->Tenant);
    if (status == 200) {
        qn_log(4, 0, "request received: update agent");
        _do_collector_update();
    }
    return status == 200 || status == 304;
}

bool serve_polled_config() {
    const int result = qn_get_polled_config(&g_polled_config_text, *qn_config.snapshot());
    if (result == 0) {
        qn_log(4, 0, "Failed to retrieve polled data configuration file.");
        return false;
    }
    if (result == 1) {
        qn_log(4, 0, "processing new polled data config");
        pd_results_cleanup();
        pd_config_process(g_polled_config_text);
        qn_jmx_config_update();
    }
    return true;
}

bool serve_log_config() {
    qn_log(4, 0, "request received: log config file");
    if (_do_config(kLogConfig, qn_config->URLfront, qn_config->CollectorID, qn_config->Tenant) == 1) {
        stop_log_threads();
        start_log_threads(g_collection_path.log_config_file.c_str());
    }
    return true;
}

bool serve_file_request() {
    if (_get_fe_path()) qn_collector_serve_file_request();
    return true;
}

bool serve_plugins() {
    reload_plugins_dir();
    return true;
}

struct RequestRow {
    ServerRequest flag;
    bool (*serve)();
};
constexpr RequestRow kRequests[] = {
    {kRequestSystemFile, serve_system_file},   {kRequestAgentConfig, serve_agent_config},
    {kRequestAgentUpdate, serve_agent_update}, {kRequestPolledConfig, serve_polled_config},
    {kRequestLogConfig, serve_log_config},     {kRequestFile, serve_file_request},
    {kRequestFileToo, serve_file_request},     {kRequestPluginsDir, serve_plugins},
};

void serve_requests() {
    if (g_server_requests[kRequestPurgeUploads]) qn_collector_purge_uploads();
    if (g_server_requests[kRequestDiagnostic]) {
        qn_upload_diag(*qn_config.snapshot());
        g_server_requests[kRequestDiagnostic] = 0;
    }
    for (const RequestRow& row : kRequests)
        if (g_server_requests[row.flag] && row.serve()) g_server_requests[row.flag] = 0;
}

}  // namespace

CollectorLoopTimers qn_collector_loop_start() {
    const uint64_t now = g_collector_clock.monotonic_sec();
    CollectorLoopTimers t{now + 120, now + 60, now + 3600};
    qn_config_freeze();
    pd_start();
    start_log_threads(g_collection_path.log_config_file.c_str());
    restart_jmx_thread_if_needed();
    qn_data_cache_init();
    g_thread_executor.start();
    return t;
}

void qn_collector_loop_iteration(CollectorLoopTimers& t) {
    uint64_t now = g_collector_clock.monotonic_sec();
    _process_pending_signals();
    if (t.next_hostname <= now) {
        if (check_host_name()) now = g_collector_clock.monotonic_sec();
        t.next_hostname += 60;
    }
    if (g_collector_loop_state.upload_next <= now && _upload_pass()) {
        upload_app_config_init_file();
        t.next_alive = now + 120;
    }
    // On a schedule of its own: the limits hold however long a back-off holds the uploads.
    if (qn_config->DiskSpacePruneOld && t.next_prune <= now) {
        qn_collector_prune_data_dir();
        t.next_prune = now + kPrunePeriod;
    }
    // What a shut-down cut short is not followed by more requests or the sleep.
    if (qn_shutdown_pending()) return;
    if (t.next_alive <= now) {
        send_alive();
        t.next_alive = now + 120;
    }
    serve_requests();
    g_collector_clock.sleep_ms(1000);
    qn_os_monitor_kstats();
    if (g_collector_clock.monotonic_sec() >= t.next_time) {
        _post_time(qn_config->URLfront, qn_config->CollectorID, qn_config->Tenant, qn_config->hostname);
        t.next_time += 3600;
    }
}

void _collector_loop() {
    CollectorLoopTimers timers = qn_collector_loop_start();
    for (;;) qn_collector_loop_iteration(timers);
}

// ---- The distribution line of the system file.
// The line is the files' text, so it is escaped: a quote in it must not make
// the whole inventory unreadable.

namespace {

constexpr int kDistroLine = 260;  // lines of up to 259 characters

using DistroFile = agent_utils::FilePtr;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Leading blanks and tabs, trailing blanks, tabs and line ends go.
std::string trimmed(const char* begin, const char* end) {
    while (begin < end && is_blank(*begin)) ++begin;
    while (end > begin && (is_blank(end[-1]) || end[-1] == '\n' || end[-1] == '\r')) --end;
    return std::string(begin, end);
}

// The value of a tagged line: after the first '=' (else the first blank), the
// text between the first and last double quote when it opens with one.
std::string tagged_value(const char* line) {
    const char* sep = strchr(line, '=');
    if (!sep) sep = strchr(line, ' ');
    if (!sep) return {};  // no value position on this line
    const char* begin = sep + 1;
    const char* end = begin + strlen(begin);
    if (*begin == '"') {
        const char* last = strrchr(begin, '"');
        if (last > begin) return trimmed(begin + 1, last);
    }
    return trimmed(begin, end);
}

// The path below the file-system root the platform layer reads from.
std::string under_root(const char* path) {
    char full[4096];
    return plat::make_path(full, sizeof full, plat::root(), "%s", path) ? full : path;
}

}  // namespace

int qn_output_file_tag(_jsonOutFile* jout, const char* path, const char* tag) {
    DistroFile f(fopen(path, "re"));
    if (!f) return 0;
    char line[kDistroLine];
    while (fgets(line, sizeof line, f.get())) {
        if (!strstr(line, tag)) continue;
        const std::string value = tagged_value(line);
        if (value.empty()) return 0;
        qn_jsonNamedEscapeStringValue(jout, "distro", value.c_str());
        return 1;
    }
    return 0;
}

int qn_output_file(_jsonOutFile* jout, const char* path) {
    DistroFile f(fopen(path, "re"));
    if (!f) return 0;
    char line[kDistroLine];
    if (!fgets(line, sizeof line, f.get())) return 0;
    qn_jsonNamedEscapeStringValue(jout, "distro", trimmed(line, line + strlen(line)).c_str());
    return 1;
}

_jsonOutFile* qn_send_distro(_jsonOutFile* jout, const char* default_text) {
    if (qn_output_file_tag(jout, under_root("/etc/os-release").c_str(), "PRETTY_NAME")) return jout;
    if (qn_output_file(jout, under_root("/etc/redhat-release").c_str())) return jout;
    if (qn_output_file_tag(jout, under_root("/etc/lsb-release").c_str(), "DISTRIB_DESCRIPTION")) return jout;
    qn_jsonNamedEscapeStringValue(jout, "distro", default_text);
    return jout;
}
