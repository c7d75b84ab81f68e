// Self-upgrade, the plugins directory and the system-wide preload, with
// recording stand-ins for the package tool, the service manager, git and crle
// first on PATH. The fixed /tmp paths live in a private tmpfs.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "daemon/qn_collection_path.h"
#include "daemon/qn_collector.h"
#include "foundation/scratch.h"
#include "support/sandbox_harness.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program that appends its name and arguments to log and exits with status.
void recorder(const std::string& dir, const std::string& name, const std::string& log, int status = 0) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << log << "\nexit " << status << "\n";
    chmod(path.c_str(), 0755);
}

// Runs the body in a child with a private /tmp, stand-ins first on PATH and
// the library directory under /tmp/lib; 0 when every check held.
int with_private_tmp(const std::function<int(const std::string& bin, const std::string& lib)>& body) {
    return scratch::run_in_private_mounts([&] {
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return 77;
        const std::string bin = "/tmp/bin", lib = "/tmp/lib";
        fs::create_directories(bin);
        fs::create_directories(lib);
        setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
        g_collection_path.library_dir = lib;
        return body(bin, lib);
    });
}

void expect_child(int status) {
    if (status == 77) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0);
}

}  // namespace

TEST(SelfUpgrade, InstallsThenRestartsAndRemovesThePackage) {
    expect_child(with_private_tmp([](const std::string& bin, const std::string& lib) {
        recorder(bin, "pkgadd", "/tmp/calls");
        recorder(bin, "svcadm", "/tmp/calls");
        std::ofstream("/tmp/varnik_update.pkg") << "PKG";
        _do_collector_update();
        const std::string expected = "pkgadd -a " + lib + "/overwrite.conf -d /tmp/varnik_update.pkg varnikd\n"
                                     "svcadm restart varnikd\n";
        if (read_text("/tmp/calls") != expected) return 1;
        return fs::exists("/tmp/varnik_update.pkg") ? 2 : 0;
    }));
}

TEST(SelfUpgrade, AFailedInstallDoesNotRestartTheService) {
    expect_child(with_private_tmp([](const std::string& bin, const std::string&) {
        recorder(bin, "pkgadd", "/tmp/calls", 1);
        recorder(bin, "svcadm", "/tmp/calls");
        std::ofstream("/tmp/varnik_update.pkg") << "PKG";
        _do_collector_update();
        if (read_text("/tmp/calls").find("svcadm") != std::string::npos) return 1;
        return fs::exists("/tmp/varnik_update.pkg") ? 2 : 0;
    }));
}

TEST(PluginsDirectory, TheStagedArchiveReplacesThePluginsUnlessACheckoutIsThere) {
    expect_child(with_private_tmp([](const std::string&, const std::string& lib) {
        // Nothing staged: nothing happens.
        fs::create_directories(lib + "/plugins/old");
        update_plugins_dir();
        if (!fs::exists(lib + "/plugins/old")) return 1;
        // A staged archive is swapped in and extracted.
        fs::create_directories("/tmp/src/scripts");
        std::ofstream("/tmp/src/scripts/check.sh") << "echo ok\n";
        fs::create_directories(lib + "/plugins2");
        if (system(("tar -czf " + lib + "/plugins2/qn_polled.tgz -C /tmp/src scripts").c_str()) != 0) return 2;
        update_plugins_dir();
        if (fs::exists(lib + "/plugins/old") || fs::exists(lib + "/plugins2")) return 3;
        if (read_text(lib + "/plugins/scripts/check.sh") != "echo ok\n") return 4;
        // A git checkout is left alone, whatever is staged.
        fs::create_directories(lib + "/plugins/libexec/.git");
        fs::create_directories(lib + "/plugins2");
        fs::copy_file(lib + "/plugins/qn_polled.tgz", lib + "/plugins2/qn_polled.tgz");
        update_plugins_dir();
        return fs::exists(lib + "/plugins2/qn_polled.tgz") && fs::exists(lib + "/plugins/libexec/.git") ? 0 : 5;
    }));
}

TEST(PluginsDirectory, AnArchiveWithAMemberOutsideIsNotExtracted) {
    expect_child(with_private_tmp([](const std::string&, const std::string& lib) {
        fs::create_directories("/tmp/src/in");
        std::ofstream("/tmp/src/in/ok.sh") << "ok\n";
        std::ofstream("/tmp/src/escape.sh") << "bad\n";
        fs::create_directories(lib + "/plugins2");
        // -P keeps the "../" that would climb out of the plugins directory.
        const std::string make = "cd /tmp/src/in && tar -czPf " + lib + "/plugins2/qn_polled.tgz ok.sh ../escape.sh";
        if (system(make.c_str()) != 0) return 1;
        fs::remove("/tmp/src/escape.sh");
        update_plugins_dir();
        if (fs::exists(lib + "/escape.sh") || fs::exists(lib + "/plugins/ok.sh")) return 2;
        return 0;
    }));
}

TEST(PluginsDirectory, ReloadRunsAllThreeGitStepsWhateverGitAnswers) {
    expect_child(with_private_tmp([](const std::string& bin, const std::string& lib) {
        recorder(bin, "git", "/tmp/calls", 1);
        if (!reload_plugins_dir()) return 1;
        const std::string dir = lib + "/plugins/libexec/";
        const std::string expected = "git -C " + dir + " stash\ngit -C " + dir + " pull origin master\ngit -C " + dir +
                                     " stash pop\n";
        if (read_text("/tmp/calls") != expected) return 2;
        // Without git on PATH no step can start.
        setenv("PATH", bin.c_str(), 1);
        fs::remove(bin + "/git");
        return reload_plugins_dir() ? 3 : 0;
    }));
}

namespace {

using varnik_test::Sandbox;

// crle recording into the sandbox's /tmp, first on PATH while the test runs.
// It lies in the build tree: the sandbox has a /tmp of its own.
class CrleOnPath {
public:
    CrleOnPath() : saved_(getenv("PATH") ? getenv("PATH") : "") {
        recorder(dir_.path.string(), "crle", "/tmp/crle.log");
        chmod(dir_.path.c_str(), 0755);
        setenv("PATH", (dir_.path.string() + ":" + saved_).c_str(), 1);
    }
    ~CrleOnPath() { setenv("PATH", saved_.c_str(), 1); }
    CrleOnPath(const CrleOnPath&) = delete;
    CrleOnPath& operator=(const CrleOnPath&) = delete;

private:
    varnik_test::TempDir dir_{"varnik-crle", VARNIK_BINARY_DIR};
    std::string saved_;
};

const std::string kPreload32 = "crle -u -e LD_PRELOAD=/usr/share/varnik/lib/secure/libvarnik32.so.1.0.1\n";
const std::string kPreload64 = "crle -64 -u -e LD_PRELOAD=/usr/share/varnik/lib/secure/64/libvarnik64.so.1.0.1\n";
const std::string kRemove = "crle -u -e LD_PRELOAD=\ncrle -64 -u -e LD_PRELOAD=\n";

std::string crle_log(const Sandbox& sandbox) {
    std::string log;
    sandbox.read_file("/tmp/crle.log", log);
    return log;
}

}  // namespace

TEST(SystemWidePreload, CommandsAtStartUpShutDownAndForMinusU) {
    if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the sandbox";
    const CrleOnPath crle;
    struct Case {
        const char* label;
        const char* settings;
        std::vector<std::string> options;
        std::string at_start;
    };
    const Case cases[] = {
        {"preload on", "CollectorID 4711\nTenant 12345\nPreloadLibrary true\n", {"-D"}, kPreload32 + kPreload64},
        {"preload on with -l", "CollectorID 4711\nTenant 12345\nPreloadLibrary true\n", {"-D", "-l"}, kRemove},
        {"preload off", "CollectorID 4711\nTenant 12345\n", {"-D"}, kRemove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox sandbox;
        sandbox.put_file("/etc/varnik/varnik.conf", c.settings);
        auto agent = sandbox.start(c.options);
        EXPECT_TRUE(varnik_test::wait_until([&] { return crle_log(sandbox) == c.at_start; })) << crle_log(sandbox);
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait_exit(), 0);
        EXPECT_EQ(crle_log(sandbox), c.at_start + kRemove);
    }
    Sandbox sandbox;
    const auto r = sandbox.run({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(crle_log(sandbox), kRemove);
}
