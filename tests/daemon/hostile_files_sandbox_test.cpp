// The whole agent in the sandbox beside local users who attack it through the
// file system and the shared segments: uid 65534 squats the keep directory's
// place or segment 'X' first, a member of group varnik plants links and FIFOs
// in the group-writable data directory. Each attack is made by that user
// inside the sandbox before the agent starts, as such a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "local_collector.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"
#include "support/sandbox_namespaces.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

const std::string kDataDir = "/opt/varnik/data";
const std::string kSecret = "root only secret";

std::string settings_text(const std::string& extra) {
    return "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
           "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\n"
           "CollectPeriod 300\n" + extra;
}

// "varnik-YYYY-MM-DD-Hhh-Mmm-Sss-USuuuuuu" of a recent time, so that no age limit prunes it.
std::string entry_name(int minutes_ago, int n) {
    const time_t t = time(nullptr) - 60 * minutes_ago;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char name[64];
    snprintf(name, sizeof name, "varnik-%04d-%02d-%02d-H%02d-M%02d-S%02d-US%06d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, n);
    return name;
}

class HostileFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the namespaces and other users";
    }

    // The sandbox and its collector, the agent not yet started.
    void prepare(const std::string& served_extra) {
        run = std::make_unique<AgentWithCollector>(settings_text("DataKeep 0\n"),
                                                   "CollectorID 4711\n" + settings_text(served_extra));
        ASSERT_GT(run->inner, 0);
        ASSERT_TRUE(run->start_collector());
        // The group and its member exist on the machine before the agent is installed.
        ASSERT_EQ(as_root("groupadd -f varnik && useradd -M -N -G varnik mallory && mkdir -p " + kDataDir +
                          " && chgrp varnik " + kDataDir + " && chmod 2775 " + kDataDir +
                          " && printf '" + kSecret + "' > /etc/varnik/secret && chmod 600 /etc/varnik/secret")
                      .status,
                  0);
    }

    RunResult as_root(const std::string& script) {
        return run_program_beside(run->inner, {"/bin/bash", "-c", script});
    }
    // uid 65534, no groups.
    RunResult as_nobody(const std::string& script) {
        return run_program_beside(run->inner, {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534",
                                               "--clear-groups", "--", "/bin/bash", "-c", script});
    }
    // A member of group varnik.
    RunResult as_mallory(const std::string& script) {
        return run_program_beside(run->inner, {"/bin/bash", "-c",
                                               "exec /usr/bin/setpriv --reuid mallory --regid \"$(id -g mallory)\" "
                                               "--init-groups -- /bin/bash -c \"$0\"",
                                               script});
    }

    void start_agent_in_loop() {
        run->start_agent();
        ASSERT_TRUE(run->agent->wait_for_output("Starting varnikd loop", 30s)) << run->agent->out();
    }

    bool uploaded(const std::string& name, std::chrono::milliseconds timeout = 20s) {
        return wait_until(
            [&] {
                for (const auto& r : run->collector->requests())
                    if (r.field("filename").value_or("") == name) return true;
                return false;
            },
            timeout);
    }

    bool some_upload_carries(const std::string& text) {
        for (const auto& r : run->collector->requests())
            for (const auto& p : r.parts)
                if (p.content.find(text) != std::string::npos) return true;
        return false;
    }

    std::vector<std::string> new_in_etc(const std::string& prefix) const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(run->sandbox.upper_path("/etc"), ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().filename());
        return found;
    }

    std::unique_ptr<AgentWithCollector> run;
};

// ---- The keep directory: /tmp/varnik made first by uid 65534 ----

struct SquatCase {
    const char* name;
    const char* squat;  // run as uid 65534 before the agent starts
};

const SquatCase kSquats[] = {
    {"data is a link to /etc", "mkdir /tmp/varnik && ln -s /etc /tmp/varnik/data"},
    {"data is a link to the data directory", "mkdir /tmp/varnik && ln -s /opt/varnik/data /tmp/varnik/data"},
    {"data is a directory of that user", "mkdir -p /tmp/varnik/data && chmod 777 /tmp/varnik/data"},
};

TEST_F(HostileFilesTest, ASquattedKeepDirectoryIsNeverUsed) {
    for (const SquatCase& c : kSquats) {
        SCOPED_TRACE(c.name);
        prepare("DataKeep 3\n");
        ASSERT_EQ(as_nobody(c.squat).status, 0);
        // Seven entries wait in the data directory; every one must reach the platform.
        std::vector<std::string> pending;
        for (int i = 1; i <= 7; ++i) {
            pending.push_back(entry_name(10 - i, i) + "-1.bin");
            run->sandbox.put_file(kDataDir + "/" + pending.back(), "LOG" + std::to_string(i));
        }
        start_agent_in_loop();
        for (const std::string& name : pending) EXPECT_TRUE(uploaded(name)) << name << "\n" << run->agent->out();
        EXPECT_NE(run->agent->out().find("[ ERR] Data keep directory /tmp/varnik/data refused: "), std::string::npos)
            << run->agent->out();
        // Nothing was moved or made through the link, nothing given to that user.
        EXPECT_TRUE(new_in_etc("varnik-").empty()) << ::testing::PrintToString(new_in_etc("varnik-"));
        // (A link there is the squatter's own and points into the sandbox: it is not followed here.)
        const fs::path squatted = run->sandbox.upper_path("/tmp/varnik/data");
        std::error_code ec;
        if (!fs::is_symlink(squatted, ec))
            for (const auto& e : fs::directory_iterator(squatted, ec))
                ADD_FAILURE() << "kept in the squatted directory: " << e.path();
        run.reset();
    }
}

// ---- The data directory: links and a FIFO planted by a member of varnik ----

TEST_F(HostileFilesTest, LinksPlantedInTheDataDirectoryAreNeverFollowed) {
    prepare("DataKeep 0\n");
    const std::string planted = entry_name(5, 1) + ".sys.json";
    const std::string fifo = entry_name(4, 2) + "-1.bin";
    const std::string ordinary = entry_name(3, 3) + "-1.bin";
    const RunResult planting = as_mallory("cd " + kDataDir + " && ln -s /etc/varnik/secret .varnik-active.sys.json && "
                                          "ln -s /etc/varnik/secret " + planted + " && mkfifo " + fifo +
                                          " && echo LOG > " + ordinary);
    ASSERT_EQ(planting.status, 0) << planting.err;
    start_agent_in_loop();
    // The start-up system file and the ordinary entry go up; the planted ones never.
    EXPECT_TRUE(uploaded(ordinary)) << run->agent->out();
    ASSERT_TRUE(wait_until([&] {
        for (const auto& r : run->collector->requests())
            if (r.field("filename").value_or("").find(".sys.json") != std::string::npos) return true;
        return false;
    }, 20s));
    EXPECT_FALSE(uploaded(planted, 2s));
    EXPECT_FALSE(uploaded(fifo, 1s));
    EXPECT_FALSE(some_upload_carries(kSecret));
    // The root-only file was neither read nor overwritten.
    EXPECT_EQ(as_root("cat /etc/varnik/secret").out, kSecret);
    // The active system file is the agent's own regular file now.
    struct stat st {};
    ASSERT_EQ(lstat(run->sandbox.upper_path(kDataDir + "/.varnik-active.sys.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// ---- The downloaded settings hold CollectorKey ----

TEST_F(HostileFilesTest, TheDownloadedSettingsAreReadByGroupVarnikOnly) {
    prepare("DataKeep 0\n");
    start_agent_in_loop();
    const RunResult mode = as_root("stat -c %a:%G /etc/varnik/varnik.conf");
    EXPECT_EQ(mode.out, "640:varnik\n");
    const RunResult member = as_mallory("cat /etc/varnik/varnik.conf");
    EXPECT_EQ(member.status, 0) << member.err;
    EXPECT_NE(member.out.find("CollectorKey K3y0fT3stAg3nt5"), std::string::npos);
    const RunResult other = as_nobody("cat /etc/varnik/varnik.conf");
    EXPECT_NE(other.status, 0);
    EXPECT_EQ(other.out.find("CollectorKey"), std::string::npos);
}

// ---- Segment 'X' made first by uid 65534 ----

// Makes 'X' with 4096 bytes as uid 65534 and, when hold, stays attached.
std::vector<std::string> squat_segment(bool hold) {
    const std::string script =
        "import ctypes, sys, time\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "libc.shmat.restype = ctypes.c_void_p\n"
        "key = ctypes.c_int(0xACD53158 - (1 << 32))\n"
        "shmid = libc.shmget(key, 4096, 0o1666)\n"
        "if shmid < 0: sys.exit(1)\n" +
        std::string(hold ? "libc.shmat(shmid, None, 0)\nprint('attached', flush=True)\ntime.sleep(120)\n"
                         : "print('made', flush=True)\n");
    return {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--",
            "/usr/bin/python3", "-c", script};
}

TEST_F(HostileFilesTest, AnUnattachedSquattedSegmentIsReplaced) {
    prepare("DataKeep 0\n");
    const RunResult made = run_program_beside(run->inner, squat_segment(false));
    ASSERT_EQ(made.status, 0) << made.err;
    start_agent_in_loop();
    EXPECT_NE(run->agent->out().find("[ ERR] shared memory 'X' of uid 65534 (4096 bytes) was attached by no process: removed"),
              std::string::npos)
        << run->agent->out();
    const RunResult owner = as_root("ipcs -m -c | awk '$1 ~ /^[0-9]+$/ {print $3}'");
    EXPECT_EQ(owner.out.find("65534"), std::string::npos) << owner.out;
}

TEST_F(HostileFilesTest, ASquattedSegmentInUseIsRefusedWithItsReason) {
    prepare("DataKeep 0\n");
    SandboxProcess holder(beside_argv(run->inner, squat_segment(true)));
    ASSERT_TRUE(holder.wait_for_output("attached", 20s)) << holder.err();
    run->start_agent();
    EXPECT_EQ(run->agent->wait_exit(30s), 1) << run->agent->out();
    EXPECT_NE(run->agent->out().find(
                  "[ ERR] shared memory open/creation failed: shared memory 'X' refused: 4096 bytes, 10485760 needed"),
              std::string::npos)
        << run->agent->out();
}

}  // namespace
