// Diagnostic bundles built by the real agent in the sandbox: entries, masked
// secrets, the JMX logs that are taken, and the archive's name and form.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/sandbox_harness.h"

namespace {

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
    EXPECT_NE(r.out.find("diagnostic output written to /tmp/bundle.tar\n"), std::string::npos) << r.out;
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
