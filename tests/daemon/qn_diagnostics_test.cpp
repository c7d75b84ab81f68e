// Diagnostic bundles built by the real agent in the sandbox: entries, masked
// secrets, the JMX logs that are taken, and the archive's name and form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/sandbox_harness.h"

namespace {

namespace fs = std::filesystem;
using varnik_test::RunResult;
using varnik_test::Sandbox;

struct ShellRun {
    int status;
    std::string out;
};

ShellRun shell(const std::string& command) {
    ShellRun result{-1, ""};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What uid 65534 planted is its own.
void chown_nobody(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path; }

bool listed(const std::string& listing, const std::string& member) {
    return listing.find("\n" + member + "\n") != std::string::npos || listing.rfind(member + "\n", 0) == 0;
}

}  // namespace

TEST(DiagnosticBundle, CommandLineBundleHoldsTheGatheredEntriesWithSecretsMasked) {
    Sandbox sandbox;
    sandbox.put_file("/etc/varnik/varnik.conf", "Tenant 12345\nCollectorKey s3cr3t-key\nDataDir /tmp/varnik-data\n");
    sandbox.put_file("/etc/varnik/varnik_proxy.conf", "Proxy-Password=hunter2\nProxy-Key  k3y\nProxy-User bob\n");
    for (const char* log : {"log", "log1", "log8", "log9"})
        sandbox.put_file(std::string("/var/log/jmx-collector/") + log, std::string("jmx ") + log + "\n");

    const RunResult r = sandbox.run({"-b/tmp/bundle"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The name of the file that is there, the compressed archive.
    EXPECT_NE(r.out.find("diagnostic output written to /tmp/bundle.tar.gz\n"), std::string::npos) << r.out;
    EXPECT_FALSE(sandbox.exists("/tmp/bundle"));
    EXPECT_FALSE(sandbox.exists("/tmp/bundle.tar"));
    ASSERT_TRUE(sandbox.exists("/tmp/bundle.tar.gz"));

    const std::string archive = sandbox.upper_path("/tmp/bundle.tar.gz");
    const ShellRun listing = shell("tar -tzf '" + archive + "'");
    ASSERT_EQ(listing.status, 0) << listing.out;
    for (const char* member : {"bundle", "bundle/shmem.txt", "bundle/tasklist.txt", "bundle/config/varnik.conf",
                               "bundle/config/varnik_proxy.conf", "bundle/system-created.json", "bundle/logs/log",
                               "bundle/logs/log1", "bundle/logs/log8", "bundle/dk", "bundle/upload_directory.txt",
                               "bundle/docker", "bundle/lxd"})
        EXPECT_TRUE(listed(listing.out, member)) << member << "\n" << listing.out;
    EXPECT_FALSE(listed(listing.out, "bundle/logs/log9")) << listing.out;
    EXPECT_FALSE(listed(listing.out, "bundle/system-active.json")) << listing.out;

    const auto member = [&](const std::string& name) { return shell("tar -xOzf '" + archive + "' " + name).out; };
    EXPECT_EQ(member("bundle/config/varnik.conf"), "Tenant 12345\nCollectorKey ***\nDataDir /tmp/varnik-data\n");
    EXPECT_EQ(member("bundle/config/varnik_proxy.conf"), "Proxy-Password=***\nProxy-Key  ***\nProxy-User bob\n");
    EXPECT_EQ(member("bundle/logs/log8"), "jmx log8\n");
    const std::string dump = member("bundle/shmem.txt");
    EXPECT_NE(dump.find("Made by Quendrel. All rights reserved."), std::string::npos) << dump;
    EXPECT_NE(dump.find("Dump timestamp : "), std::string::npos) << dump;
    EXPECT_NE(member("bundle/tasklist.txt").find("PID"), std::string::npos);
    EXPECT_NE(member("bundle/upload_directory.txt").find(".."), std::string::npos);
}

// When no bundle can be written, -b says so and exits 1; it never names a file
// it did not write, and writes nothing through what uid 65534 planted.
TEST(DiagnosticBundle, CommandLineBundleThatCannotBeWrittenFailsLoudly) {
    struct Case {
        const char* what;
        void (*plant)(Sandbox&);  // uid 65534's doing before the agent runs
        const char* untouched;    // what must stay as it was, inside
    };
    const Case cases[] = {
        {"the bundle directory is a link",
         [](Sandbox& s) {
             fs::create_directories(s.upper_path("/tmp/elsewhere"));
             chown_nobody(s.upper_path("/tmp/elsewhere"));
             fs::create_directory_symlink("/tmp/elsewhere", s.upper_path("/tmp/bundle"));
             chown_nobody(s.upper_path("/tmp/bundle"));
         },
         "/tmp/elsewhere/shmem.txt"},
        {"the bundle directory is another user's",
         [](Sandbox& s) {
             fs::create_directories(s.upper_path("/tmp/bundle"));
             chown_nobody(s.upper_path("/tmp/bundle"));
         },
         "/tmp/bundle/shmem.txt"},
        {"the archive's name is a link",
         [](Sandbox& s) {
             s.put_file("/tmp/victim", "victim\n");
             fs::create_symlink("/tmp/victim", s.upper_path("/tmp/bundle.tar"));
             chown_nobody(s.upper_path("/tmp/bundle.tar"));
         },
         "/tmp/bundle.tar.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        sandbox.put_file("/etc/varnik/varnik.conf", "Tenant 12345\nDataDir /tmp/varnik-data\n");
        c.plant(sandbox);
        const RunResult r = sandbox.run({"-b/tmp/bundle"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("diagnostic output could not be written to /tmp/bundle\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("diagnostic output written to"), std::string::npos) << r.out;
        EXPECT_FALSE(sandbox.exists(c.untouched));
        std::string victim;
        if (sandbox.read_file("/tmp/victim", victim)) {
            EXPECT_EQ(victim, "victim\n");
        }
    }
}

// Without a data directory (one that cannot be made) the bundle has no listing
// of it, and ls says nothing on the console.
TEST(DiagnosticBundle, CommandLineBundleWithoutADataDirectoryListsNone) {
    Sandbox sandbox;
    sandbox.put_file("/etc/varnik/varnik.conf", "Tenant 12345\nDataDir /proc/no-such-data\n");
    const RunResult r = sandbox.run({"-b/tmp/bundle"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("diagnostic output written to /tmp/bundle.tar.gz\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("ls:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ls:"), std::string::npos) << r.out;
    const ShellRun listing = shell("tar -tzf '" + sandbox.upper_path("/tmp/bundle.tar.gz") + "'");
    ASSERT_EQ(listing.status, 0) << listing.out;
    EXPECT_TRUE(listed(listing.out, "bundle/tasklist.txt")) << listing.out;
    EXPECT_FALSE(listed(listing.out, "bundle/upload_directory.txt")) << listing.out;
}
