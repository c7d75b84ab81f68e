// The sandbox script itself: what a program inside sees of the network
// devices, and that a sandbox which cannot be set up whole refuses to run.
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

RunResult run_in_sandbox(const fs::path& upper, const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"/bin/bash", varnik_test::sandbox_script(), "--upper", upper.string()};
    if (!Sandbox::is_root()) argv.push_back("--user");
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
