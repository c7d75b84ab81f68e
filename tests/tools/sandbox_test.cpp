// The sandbox script itself: what a program inside sees of the network
// devices, of /tmp and of the processes, and that a sandbox which cannot be
// set up whole refuses to run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox_harness.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using varnik_test::RunResult;
using varnik_test::Sandbox;
using varnik_test::SandboxProcess;
using varnik_test::TempDir;

namespace {

RunResult run_in_sandbox(const fs::path& upper, const std::vector<std::string>& command,
                         const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv = {"/bin/bash", varnik_test::sandbox_script(), "--upper", upper.string()};
    if (!Sandbox::is_root()) argv.push_back("--user");
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return SandboxProcess(argv).result(std::chrono::seconds(60));
}

}  // namespace

// The sysfs inside belongs to the sandbox's network namespace: its only
// interface is the loopback, whatever the host has.
TEST(SandboxScript, NetworkDevicesInSysfsAreTheSandboxsOwn) {
    TempDir upper("varnik-sandbox", VARNIK_BINARY_DIR);
    ASSERT_FALSE(upper.path.empty());
    const RunResult r = run_in_sandbox(upper.path, {"/bin/ls", "/sys/class/net"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lo\n");
}

// An overlay the kernel refuses (its work directory on another file system
// than its upper layer) stops the sandbox with the reason; the command never
// runs on a stand-in.
TEST(SandboxScript, OverlayThatCannotBeMountedFailsLoudly) {
    TempDir upper("varnik-sandbox", VARNIK_BINARY_DIR);
    TempDir elsewhere("varnik-sandbox-work", "/dev/shm");
    ASSERT_FALSE(upper.path.empty());
    ASSERT_FALSE(elsewhere.path.empty());
    fs::create_directories(upper.path / "etc");
    fs::create_symlink(elsewhere.path, upper.path / "etc" / "work");
    const RunResult r = run_in_sandbox(upper.path, {"/bin/echo", "ran"});
    EXPECT_EQ(r.status, 70);
    EXPECT_NE(r.err.find("sandbox: cannot mount an overlay on /etc"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ran"), std::string::npos);
}

// /tmp inside starts empty whatever the host keeps in its own, and what is
// written there is found in the upper directory afterwards (and seen again by
// the next sandbox on it).
TEST(SandboxScript, TmpInsideIsItsOwnAndStartsEmpty) {
    TempDir upper("varnik-sandbox", VARNIK_BINARY_DIR);
    TempDir host_left("varnik-sandbox-host-tmp");  // in the host's /tmp
    ASSERT_FALSE(upper.path.empty());
    ASSERT_FALSE(host_left.path.empty());
    ASSERT_EQ(host_left.path.parent_path(), fs::path("/tmp"));

    // A checkout under /tmp stays visible where it is; nothing else does.
    const fs::path source = fs::canonical(VARNIK_SOURCE_DIR);
    const auto below_tmp = source.lexically_relative("/tmp");
    const std::string checkout_entry =
        !below_tmp.empty() && *below_tmp.begin() != ".." ? below_tmp.begin()->string() + "\n" : "";
    const RunResult empty = run_in_sandbox(upper.path, {"/bin/ls", "-A", "/tmp"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, checkout_entry);
    const RunResult write = run_in_sandbox(upper.path, {"/usr/bin/touch", "/tmp/written"});
    ASSERT_EQ(write.status, 0) << write.err;
    EXPECT_TRUE(fs::is_regular_file(upper.path / "tmp" / "upper" / "written"));
    EXPECT_FALSE(fs::exists("/tmp/written"));
    const RunResult again = run_in_sandbox(upper.path, {"/usr/bin/stat", "-c", "%a %n", "/tmp", "/tmp/written"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.substr(0, again.out.find('\n') + 1), "1777 /tmp\n");
    EXPECT_NE(again.out.find(" /tmp/written\n"), std::string::npos) << again.out;
}

// With --pid the command is the first process of a pid namespace whose /proc
// shows only it.
TEST(SandboxScript, PidNamespaceMakesTheCommandItsFirstProcess) {
    TempDir upper("varnik-sandbox", VARNIK_BINARY_DIR);
    ASSERT_FALSE(upper.path.empty());
    const RunResult r = run_in_sandbox(upper.path, {"/usr/bin/readlink", "/proc/self"}, {"--pid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
}
