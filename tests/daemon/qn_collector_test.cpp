// The whole agent in the sandbox: start banner, pidfile, user check, one-shot
// actions, signals and shut-down.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/qn_collector.h"
#include "../foundation/scratch.h"
#include "foundation/qn_logging.h"
#include "support/console_capture.h"
#include "support/full_disk.h"
#include "support/read_file.h"
#include "support/sandbox_harness.h"
#include "support/temp_dir.h"

using namespace varnik_test;

namespace {

const std::string kPidfile = "/var/run/varnik/varnikd.pid";
const std::string kConf = "/etc/varnik/varnik.conf";
const std::string kLibrary = "/opt/varnik/usr/share/varnik/lib/secure/64/libvarnik64.so.1.0.1";

std::string pid_line(pid_t pid) { return std::to_string(pid) + "\n"; }

// A daemon with a valid tenant, waiting for its collector ID in the foreground.
struct LiveDaemon {
    Sandbox sandbox;
    std::unique_ptr<SandboxProcess> agent;
    pid_t pid = 0;

    LiveDaemon() {
        sandbox.put_file(kConf, "Tenant 12345\n");
        agent = sandbox.start({"-D"});
        wait_until([&] {
            std::string content;
            const pid_t inner = agent->inner_pid();
            if (inner <= 0 || !sandbox.read_file(kPidfile, content) || content != pid_line(inner)) return false;
            pid = inner;
            return true;
        });
    }
};

// The console echo of the log shows the level labels.
bool log_echo_shown(const SandboxProcess& p) { return p.out().find("[INFO] config: NIPD") != std::string::npos; }

pid_t dead_pid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

TEST(AgentStart, ForegroundBannerThenTenantRefusalRemovesPidfile) {
    Sandbox sandbox;
    const RunResult r = sandbox.run({"-D"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("Quendrel Agent Started -- Agent Version 0.182.0 98a03621 (Package: varnikd, pid: "),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(sandbox.exists(kPidfile));
    EXPECT_TRUE(sandbox.exists("/var/run/varnik"));
}

TEST(AgentStart, TenantWithALetterEndsWithStatus2AndBothMessages) {
    Sandbox sandbox;
    sandbox.put_file("/etc/varnik/varnik.conf", "Tenant 12a\n");
    const RunResult r = sandbox.run({"-D"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("[ ERR] Tenant value of '12a' in /etc/varnik/varnik.conf is invalid.\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[ ERR] Agent process is exiting.  Contact Quendrel support.\n"), std::string::npos) << r.out;
    EXPECT_FALSE(sandbox.exists(kPidfile));
}

TEST(AgentStart, PidfileHoldsThePidWithMode0664) {
    LiveDaemon d;
    ASSERT_GT(d.pid, 0) << d.agent->out() << d.agent->err();
    std::string content;
    ASSERT_TRUE(d.sandbox.read_file(kPidfile, content));
    EXPECT_EQ(content, pid_line(d.pid));
    struct stat st;
    ASSERT_EQ(stat(d.sandbox.upper_path(kPidfile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(AgentStart, SecondStartReportsAlreadyRunningAndLeavesPidfile) {
    LiveDaemon d;
    ASSERT_GT(d.pid, 0);
    const RunResult second = d.sandbox.run_beside(d.pid, {"-D"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "varnikd is already running, pid " + std::to_string(d.pid) + "\n");
    std::string content;
    ASSERT_TRUE(d.sandbox.read_file(kPidfile, content));
    EXPECT_EQ(content, pid_line(d.pid));
}

TEST(AgentStart, PidfileThatCannotBeCreatedEndsWithStatus3) {
    Sandbox sandbox;
    sandbox.put_file(kConf, "Tenant 12345\n");
    std::filesystem::create_directories(sandbox.upper_path(kPidfile));  // a directory in its place
    const RunResult r = sandbox.run({"-D"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("can't create: /var/run/varnik/varnikd.pid \n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Unable to create pidfile, does the directory exist? You may need to reinstall to "
                         "rebuild this directory\n"),
              std::string::npos);
}

TEST(AgentStart, PlantedLinkAtThePidfileIsNotFollowed) {
    Sandbox sandbox;
    sandbox.put_file(kConf, "Tenant 12345\n");
    sandbox.put_file("/etc/victim", "keep\n");
    std::filesystem::create_directories(sandbox.upper_path("/var/run/varnik"));
    std::filesystem::create_symlink("/etc/victim", sandbox.upper_path(kPidfile));
    auto agent = sandbox.start({"-D"});
    ASSERT_TRUE(agent->wait_for_output("Quendrel Agent Started"));
    struct stat st;
    EXPECT_TRUE(wait_until([&] {
        return lstat(sandbox.upper_path(kPidfile).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    }));
    std::string victim;
    ASSERT_TRUE(sandbox.read_file("/etc/victim", victim));
    EXPECT_EQ(victim, "keep\n");
}

TEST(AgentStart, UserOutsideTheGroupIsRefused) {
    if (!Sandbox::is_root()) GTEST_SKIP() << "creating users needs root";
    Sandbox sandbox;
    sandbox.add_user("outsider", false);
    const RunResult r = sandbox.run({"-D"}, "outsider");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "agent must be run from a user in the varnik group.\n");
}

TEST(AgentStart, GroupMemberWithManyGroupsRunsWithoutRootPrivileges) {
    if (!Sandbox::is_root()) GTEST_SKIP() << "creating users needs root";
    Sandbox sandbox;
    sandbox.add_user("member", true);
    const RunResult r = sandbox.run({"-D"}, "member");
    EXPECT_NE(r.err.find(agent_binary() + " running without root privileges.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Quendrel Agent Started"), std::string::npos);
    EXPECT_EQ(r.status, 3);  // the pid directory under /var/run is root's
}

TEST(AgentSignals, ShutDownSignalsEndWithStatus0AndRemovePidfile) {
    for (int sig : {SIGTERM, SIGINT, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        LiveDaemon d;
        ASSERT_GT(d.pid, 0);
        ASSERT_TRUE(d.agent->signal(sig));
        const RunResult r = d.agent->result();
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Quendrel Agent Exiting"), std::string::npos) << r.out;
        EXPECT_FALSE(d.sandbox.exists(kPidfile));
    }
}

TEST(AgentSignals, SighupAndSigusr2LeaveTheDaemonRunning) {
    for (int sig : {SIGHUP, SIGUSR2}) {
        SCOPED_TRACE(strsignal(sig));
        LiveDaemon d;
        ASSERT_GT(d.pid, 0);
        ASSERT_TRUE(d.agent->wait_for_output("[INFO] config: NIPD"));
        ASSERT_TRUE(d.agent->signal(sig));
        const std::string n = std::to_string(sig);
        EXPECT_TRUE(d.agent->wait_for_output("[ ERR] signal recvd, " + n + "\n"));
        EXPECT_TRUE(d.agent->wait_for_output("[ ERR] process signal " + n + "\n"));
        EXPECT_EQ(d.agent->wait_exit(std::chrono::milliseconds(1500)), -1);  // still running past a signal check
        std::string content;
        ASSERT_TRUE(d.sandbox.read_file(kPidfile, content));
        EXPECT_EQ(content, pid_line(d.pid));
        ASSERT_TRUE(d.agent->signal(SIGTERM));
        EXPECT_EQ(d.agent->wait_exit(), 0);
    }
}

// A signal that arrives twice before the next check is one pending flag: it
// is acted on once, and the check after that finds nothing.
TEST(AgentSignals, RepeatsBeforeTheNextCheckAreActedOnOnce) {
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    signal_handler(SIGHUP);
    signal_handler(SIGHUP);
    _process_pending_signals();
    _process_pending_signals();
    const std::string out = console.text();
    qn_init_logging(false);
    const std::string line = "[ ERR] process signal " + std::to_string(SIGHUP) + "\n";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
    EXPECT_EQ(g_pending_signals[SIGHUP].load(), 0);
}

// The main thread's sleep ends when a shut-down signal comes on any thread,
// whatever its length: the loop then serves it at once.
TEST(AgentSignals, ShutDownSignalEndsAnHourLongSleepOfTheMainThread) {
    ASSERT_GE(qn_shutdown_wake_fd(), 0);  // made at start-up in the agent, before any handler runs
    for (int sig : {SIGTERM, SIGINT, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        std::promise<void> woke;
        std::future<void> done = woke.get_future();
        std::thread sleeper([&woke] {
            qn_sleep_unless_shutdown(3600 * 1000);
            woke.set_value();
        });
        signal_handler(sig);
        const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        g_pending_signals[sig] = 0;
        if (!ended) {
            sleeper.detach();  // it sleeps on past the test: the failure is reported
            FAIL() << "the sleep did not end on the signal";
        }
        sleeper.join();
    }
}

// A signal served already leaves nothing that cuts the next sleeps short; other
// signals wait for the loop's next check.
TEST(AgentSignals, ServedOrOtherSignalsLeaveTheSleepWhole) {
    ASSERT_GE(qn_shutdown_wake_fd(), 0);
    signal_handler(SIGTERM);
    g_pending_signals[SIGTERM] = 0;  // as the loop's check leaves it
    signal_handler(SIGHUP);
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        qn_sleep_unless_shutdown(300);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << i;
        // The stale byte was taken, so the sleep waited instead of spinning on it.
        char byte;
        EXPECT_EQ(read(qn_shutdown_wake_fd(), &byte, 1), -1) << i;
        EXPECT_EQ(errno, EAGAIN) << i;
    }
    EXPECT_EQ(g_pending_signals[SIGHUP].exchange(0), 1);
}

TEST(AgentStart, SettingsInForceAreLoggedAsThirtyConfigLines) {
    LiveDaemon d;
    ASSERT_GT(d.pid, 0);
    ASSERT_TRUE(d.agent->wait_for_output("config: Network Timeout sec"));
    ASSERT_TRUE(log_echo_shown(*d.agent));
    const std::string out = d.agent->out();
    size_t count = 0;
    for (size_t at = out.find("[INFO] config: "); at != std::string::npos; at = out.find("[INFO] config: ", at + 1))
        ++count;
    EXPECT_EQ(count, 30u);
    EXPECT_NE(out.find("[INFO] config: RequireWebCert            True\n"), std::string::npos) << out;
    EXPECT_LT(out.find("config: NIPD "), out.find("config: Network Timeout sec       "));
}

// Where a link of /proc leads; empty when it cannot be read.
std::string link_target(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

std::string descriptor_target(pid_t pid, int fd) {
    return link_target("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

bool process_gone(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Gone, or a zombie that its new parent has yet to reap.
    return !std::getline(stat_file, line) || line.find(") Z ") != std::string::npos;
}

// Without -d, -D or -q the agent becomes a daemon: the parent ends with 0, the
// child leads its own session in "/" with its standard streams on /dev/null,
// and the banner never reaches the console. -q stays in the foreground but
// gives its streams up just as well; -d and -D keep them and echo the log.
TEST(AgentStart, DaemonizingAndTheForegroundOptions) {
    struct Setup {
        const char* name;
        std::vector<std::string> options;
        bool forks;
        bool keeps_console;
    };
    const Setup setups[] = {
        {"no option", {}, true, false},
        {"-q", {"-q"}, false, false},
        {"-D", {"-D"}, false, true},
        {"-d", {"-d"}, false, true},
    };
    for (const Setup& s : setups) {
        SCOPED_TRACE(s.name);
        Sandbox sandbox;
        sandbox.put_file(kConf, "Tenant 12345\n");
        auto agent = sandbox.start(s.options);
        pid_t pid = 0;
        ASSERT_TRUE(wait_until([&] {
            std::string content;
            if (!sandbox.read_file(kPidfile, content) || content.empty() || content.back() != '\n') return false;
            pid = static_cast<pid_t>(atoi(content.c_str()));
            // The log is up (and the streams settled) once the settings are read.
            return pid > 0 && (s.forks || pid == agent->inner_pid());
        })) << agent->out() << agent->err();
        if (s.forks) {
            EXPECT_EQ(agent->wait_exit(), 0) << "the parent ends at once";
            EXPECT_EQ(getsid(pid), pid);
            EXPECT_EQ(link_target("/proc/" + std::to_string(pid) + "/cwd"), "/");
        }
        // Standard input comes from /dev/null already; output and error tell.
        for (int fd = 1; fd <= 2; ++fd) {
            SCOPED_TRACE(fd);
            EXPECT_TRUE(wait_until([&] { return (descriptor_target(pid, fd) == "/dev/null") != s.keeps_console; }))
                << descriptor_target(pid, fd);
        }
        EXPECT_TRUE(!s.keeps_console || agent->wait_for_output("Quendrel Agent Started")) << agent->out();
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_TRUE(wait_until([&] { return process_gone(pid) && !sandbox.exists(kPidfile); }));
        if (!s.forks) {
            EXPECT_EQ(agent->wait_exit(), 0);
        }
        // All output is in once the agent has ended.
        if (!s.keeps_console) {
            EXPECT_EQ(agent->out(), "");
            EXPECT_EQ(agent->err(), "");
        }
    }
}

// The collector-ID wait: its first failure is logged with the retry notice,
// and a shut-down signal is served during the wait.
TEST(AgentStart, CollectorIdWaitLogsTheRetryNoticeAndServesSignals) {
    LiveDaemon d;
    ASSERT_GT(d.pid, 0);
    const std::string line = "[ ERR] Quendrel Agent (pid " + std::to_string(d.pid) +
                             ") could not retrieve a Collector ID from collector.varnik.invalid with Tenant 12345.  "
                             "Will retry once a minute until successful.\n";
    ASSERT_TRUE(d.agent->wait_for_output(line)) << d.agent->out();
    ASSERT_TRUE(d.agent->signal(SIGTERM));
    const RunResult r = d.agent->result();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(line), r.out.rfind(line));
    EXPECT_EQ(r.out.find("successfully retrieve a Collector ID"), std::string::npos);
}

// IncludeDiagnosticsOnExit: the shut-down leaves its bundle in the data
// directory's qn-diag, names it in the log and still ends with 0.
TEST(AgentSignals, DiagnosticsOnExitStayInTheDataDirectory) {
    Sandbox sandbox;
    sandbox.put_file(kConf, "Tenant 12345\nIncludeDiagnosticsOnExit yes\n");
    auto agent = sandbox.start({"-D"});
    ASSERT_TRUE(agent->wait_for_output("Will retry once a minute")) << agent->out();
    ASSERT_TRUE(agent->signal(SIGTERM));
    const RunResult r = agent->result(std::chrono::seconds(90));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[INFO] diagnostic output written to /opt/varnik/data/qn-diag.tar.gz\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(sandbox.exists("/opt/varnik/data/qn-diag.tar.gz"));
    EXPECT_FALSE(sandbox.exists(kPidfile));
    EXPECT_LT(r.out.find("Quendrel Agent Exiting"), r.out.find("diagnostic output written to"));
}

TEST(AgentOneShot, PidOptionPrintsTheRunningDaemon) {
    LiveDaemon d;
    ASSERT_GT(d.pid, 0);
    const RunResult r = d.sandbox.run_beside(d.pid, {"-p"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, pid_line(d.pid));
}

TEST(AgentOneShot, PidOptionWithoutRunningDaemonFailsSilently) {
    struct Setup {
        const char* name;
        std::string pidfile;  // empty: no pidfile
    };
    const Setup setups[] = {
        {"no pidfile", ""},
        {"stale pid", pid_line(dead_pid())},
        {"foreign process", pid_line(getpid())},
        {"no number", "abc\n"},
    };
    for (const Setup& s : setups) {
        SCOPED_TRACE(s.name);
        Sandbox sandbox;
        if (!s.pidfile.empty()) sandbox.put_file(kPidfile, s.pidfile);
        const RunResult r = sandbox.run({"-p"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

std::string testlib(const char* variant) {
    return std::string(VARNIK_BINARY_DIR) + "/tools/testlib/liboverlay_" + variant + ".so";
}


TEST(AgentOneShot, SelfTestOfTheInstallation) {
    struct Setup {
        const char* name;
        const char* library;  // null: none installed
        int status;
    };
    const Setup setups[] = {{"complete library", "full", 0}, {"library lacks a function", "short", 1},
                            {"no library", nullptr, 1}};
    for (const Setup& s : setups) {
        SCOPED_TRACE(s.name);
        Sandbox sandbox;
        // An installed binary under /opt/varnik moves the library directory there.
        sandbox.put_file("/opt/varnik/usr/bin/varnikd", "", 0755);
        if (s.library) sandbox.put_file(kLibrary, varnik_test::read_all(testlib(s.library)), 0755);
        const RunResult r = sandbox.run({"-t"});
        EXPECT_EQ(r.status, s.status) << r.out << r.err;
        EXPECT_FALSE(sandbox.exists("/opt/varnik/testval.txt"));
    }
}

TEST(AgentOneShot, SegmentDumpShowsTheRunningAgentsChainOrItsAbsence) {
    {
        Sandbox sandbox;
        const RunResult r = sandbox.run({"-x", "shmem"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Dump timestamp : "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Extended shared memory segment not present\n"), std::string::npos) << r.out;
    }
    LiveDaemon d;
    ASSERT_GT(d.pid, 0);
    RunResult r;
    EXPECT_TRUE(wait_until([&] {
        r = d.sandbox.run_beside(d.pid, {"-x", "shmem"});
        return r.out.find("\ttlv LOOPTOP  (0x9fffc8/") != std::string::npos;
    })) << r.out << r.err;
    EXPECT_NE(r.out.find("\ttlv EMPTY    (0x1018/1010/4112)"), std::string::npos);
    EXPECT_NE(r.out.find("tlvLast:  0x9fffc8\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n[0x"), std::string::npos) << "the raw part folds the free space";
    d.agent->signal(SIGTERM);
    EXPECT_EQ(d.agent->wait_exit(), 0);
}

TEST(Sandbox, NothingReachesTheHost) {
    {
        LiveDaemon d;
        ASSERT_GT(d.pid, 0);
        d.agent->signal(SIGTERM);
        EXPECT_EQ(d.agent->wait_exit(), 0);
        d.sandbox.put_file("/opt/varnik/usr/bin/varnikd", "", 0755);
        d.sandbox.put_file(kLibrary, varnik_test::read_all(testlib("full")), 0755);
        EXPECT_EQ(d.sandbox.run({"-t"}).status, 0);  // it writes /opt/varnik/testval.txt
    }
    EXPECT_FALSE(std::filesystem::exists("/etc/varnik"));
    EXPECT_FALSE(std::filesystem::exists("/opt/varnik"));
    EXPECT_FALSE(std::filesystem::exists("/run/varnik"));
}

// The pidfile functions in a temporary directory, in a child that carries the
// daemon's name: the child's own pid is never "already running", a sibling's is.
TEST(Pidfile, OwnPidIsNotARunningDaemonButASiblingIs) {
    const TempDir tmp("varnik-pidfile");
    ASSERT_FALSE(tmp.path.empty());
    const std::string dir_text = tmp.path.string();
    const char* dir = dir_text.c_str();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t sibling = fork();
    if (sibling == 0) {
        prctl(PR_SET_NAME, "varnikd");
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);  // named before the check looks at it
    close(ready[0]);
    close(ready[1]);
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "varnikd");
        umask(0);
        if (!_pidfile_create(dir)) _exit(10);
        struct stat st;
        if (stat((std::string(dir) + "/varnikd.pid").c_str(), &st) != 0 || (st.st_mode & 0777) != 0664) _exit(11);
        if (_pidfile_check(dir) != 0) _exit(12);
        std::ofstream(std::string(dir) + "/varnikd.pid") << sibling << "\n";
        if (_pidfile_check(dir) != sibling) _exit(13);
        _pidfile_delete(dir);
        _exit(_pidfile_check(dir) == 0 ? 0 : 14);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    kill(sibling, SIGKILL);
    waitpid(sibling, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
}

// A pidfile that cannot be written whole (a full disk) is a failed pidfile, and none is left.
TEST(Pidfile, UnwrittenPidfileFailsAndIsRemoved) {
    varnik_test::TempDir dir("varnik-pidfile");
    ASSERT_FALSE(dir.path.empty());
    const int status = scratch::run_in_private_mounts([&] {
        if (!varnik_test::mount_full_tmpfs(dir.path.string())) return 77;
        if (_pidfile_create(dir.path.string())) return 2;
        return std::filesystem::exists(dir.path / "varnikd.pid") ? 3 : 0;
    });
    if (status == 77) GTEST_SKIP() << "needs root for a private tmpfs";
    EXPECT_EQ(status, 0) << "2: reported as made, 3: left behind";
}

}  // namespace

