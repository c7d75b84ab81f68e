// Choosing a Java runtime and launching the JMX daemon, with fake java
// programs that print a chosen -version text and record their arguments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/qn_collection_path.h"
#include "daemon/qn_config.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_strset.h"
#include "polled/qn_port_server.h"
#include "support/child_wait.h"
#include "support/console_capture.h"
#include "support/env_var.h"
#include "support/sandbox_harness.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using varnik_test::EnvVar;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class JavaRuntimes : public ::testing::Test {
protected:
    void SetUp() override {
        saved_link_ = g_collection_path.java_path_file;
        g_collection_path.java_path_file = (dir_.path / "java_path").string();
        std::memcpy(saved_logdir_, qn_config->head.logdir, sizeof saved_logdir_);
    }
    void TearDown() override {
        g_collection_path.java_path_file = saved_link_;
        std::memcpy(qn_config_edit().head.logdir, saved_logdir_, sizeof saved_logdir_);
    }
    // <dir>/<name>/bin/java printing the version text on standard error and
    // appending its arguments, one invocation a line, to <dir>/<name>/args;
    // then the shell lines of `then`.
    std::string runtime(const std::string& name, const std::string& version, const std::string& then = "") {
        const fs::path bin = dir_.path / name / "bin";
        fs::create_directories(bin);
        const fs::path java = bin / "java";
        std::ofstream(java) << "#!/bin/sh\n"
                               "echo \"$*\" >> \"$(dirname \"$0\")/../args\"\n"
                               "echo '" << version << "' >&2\n"
                               "echo 'Runtime Environment (build x)' >&2\n" << then;
        fs::permissions(java, fs::perms(0755));
        return java.string();
    }
    std::string args_of(const std::string& name) const { return read_text(dir_.path / name / "args"); }

    varnik_test::TempDir dir_{"varnik-test-java"};
    std::string saved_link_;
    char saved_logdir_[260];
};

TEST_F(JavaRuntimes, VersionTextsDecideSupportAndToolsJar) {
    struct Case {
        const char* name;
        const char* version;
        int supported;
        bool tools_jar;
    };
    const Case cases[] = {
        {"rt17", "java version \"1.7.0_80\"", 1, true},
        {"rt18", "java version \"1.8.0_292\"", 1, true},
        {"rt9", "java version \"9\"", 1, false},
        {"rt11", "openjdk version \"11.0.2\" 2019-01-15", 1, false},
        {"rt19", "openjdk version \"19.0.2\" 2023-01-17", 1, false},
        {"rt16", "java version \"1.6.0_45\"", 0, true},
        {"rt20", "openjdk version \"20.0.1\" 2023-04-18", 0, true},
        {"rt21", "openjdk version \"21\" 2023-09-19", 0, true},
    };
    port_thread_info_type info{};
    snprintf(info.jmx_jar_dir, sizeof info.jmx_jar_dir, "/opt/j");
    auto* in = reinterpret_cast<sockaddr_in*>(&info.listen_address);
    in->sin_family = AF_INET;
    in->sin_port = htons(23532);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string java = runtime(c.name, c.version);
        EXPECT_EQ(_java_version_is_supported(java.c_str()), c.supported);
        EXPECT_EQ(args_of(c.name), "-version\n");  // run directly with its one option
        const auto words = _jmx_daemon_command_for(java.c_str(), info);
        ASSERT_EQ(words.size(), 6u);
        EXPECT_EQ(words[0], java);
        EXPECT_EQ(words[1], "-Djdk.attach.allowAttachSelf=true");
        EXPECT_EQ(words[2], "-cp");
        EXPECT_EQ(words[3], c.tools_jar ? "/opt/j:/opt/j/tools.jar:/opt/j/varnikjmxd-jar-with-dependencies.jar:/opt/j/varnikjmxd.jar"
                                        : "/opt/j:/opt/j/varnikjmxd-jar-with-dependencies.jar:/opt/j/varnikjmxd.jar");
        EXPECT_EQ(words[4], "com.brindlecove.quendrel.jmx.demon.Application");
        EXPECT_EQ(words[5], "-port=23532");
    }
    // The path must name a java program.
    const std::string other = runtime("rtx", "java version \"1.8.0\"");
    const std::string renamed = other + "c";
    fs::copy_file(other, renamed);
    EXPECT_EQ(_java_version_is_supported(renamed.c_str()), 0);
}

TEST_F(JavaRuntimes, AJavaThatHangsIsStoppedAndNotUsed) {
    // A supported version first: only the time limit can refuse it.
    const std::string java = runtime("hangs", "openjdk version \"11.0.2\"",
                                     "echo $$ > \"$(dirname \"$0\")/../pid\"\nexec sleep 30\n");
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    EXPECT_EQ(_java_version_is_supported(java.c_str()), 0);
    const std::string out = console.text();
    qn_init_logging(false);
    EXPECT_NE(out.find("-version did not finish within 5 s; not used"), std::string::npos) << out;
    const pid_t hung = static_cast<pid_t>(atoi(read_text(dir_.path / "hangs" / "pid").c_str()));
    ASSERT_GT(hung, 0);
    EXPECT_NE(kill(hung, 0), 0) << "the hung program still runs";
}

TEST_F(JavaRuntimes, NoPortOptionWithTheUnixSocket) {
    port_thread_info_type info{};
    auto* un = reinterpret_cast<sockaddr_un*>(&info.listen_address);
    un->sun_family = AF_UNIX;
    snprintf(un->sun_path, sizeof un->sun_path, "/opt/varnik/port");
    const auto words = _jmx_daemon_command_for(runtime("rt11", "openjdk version \"11.0.2\"").c_str(), info);
    ASSERT_EQ(words.size(), 5u);
    EXPECT_EQ(words.back(), "com.brindlecove.quendrel.jmx.demon.Application");
}

TEST_F(JavaRuntimes, CandidatesInOrderAndTheFallback) {
    const std::string java18 = runtime("rt18", "java version \"1.8.0_292\"");
    const std::string java11 = runtime("rt11", "openjdk version \"11.0.2\"");
    const std::string java16 = runtime("rt16", "java version \"1.6.0_45\"");
    StringSetType* none = createStringSet();
    {
        EnvVar home("JAVA_HOME", (dir_.path / "rt18").c_str());
        EnvVar path("PATH", (dir_.path / "rt11" / "bin").c_str());
        EXPECT_EQ(_get_java_path(none), java18);
        fs::create_symlink(java11, g_collection_path.java_path_file);
        EXPECT_EQ(_get_java_path(none), java11);  // the link wins
        fs::remove(g_collection_path.java_path_file);
    }
    {
        EnvVar home("JAVA_HOME", (dir_.path / "rt16").c_str());
        EnvVar path("PATH", ((dir_.path / "rt16" / "bin").string() + ":" + (dir_.path / "rt11" / "bin").string()).c_str());
        EXPECT_EQ(_get_java_path(none), java11);
    }
    {
        EnvVar home("JAVA_HOME", nullptr);
        EnvVar path("PATH", (dir_.path / "rt16" / "bin").c_str());
        EXPECT_EQ(_get_java_path(none), "/usr/java/latest/bin/java");
        addStringToSet(none, java18.c_str());
        EXPECT_EQ(_get_java_path(none), java18);  // a running java program
    }
    destroyStringSet(&none);
}

TEST_F(JavaRuntimes, ProgramsOthersCanChangeAreRefused) {
    const std::string java = runtime("rt11", "openjdk version \"11.0.2\"");
    EXPECT_EQ(_java_program_trusted(java.c_str()), 1);
    fs::permissions(java, fs::perms(0775));
    EXPECT_EQ(_java_program_trusted(java.c_str()), 0);
    EXPECT_EQ(_java_version_is_supported(java.c_str()), 0);
    EXPECT_EQ(args_of("rt11"), "");  // never run
    fs::permissions(java, fs::perms(0755));
    fs::permissions(dir_.path / "rt11", fs::perms(0777));
    EXPECT_EQ(_java_program_trusted(java.c_str()), 0);
    fs::permissions(dir_.path / "rt11", fs::perms(0755));
    ASSERT_EQ(chown(java.c_str(), 65534, 65534), 0);
    EXPECT_EQ(_java_program_trusted(java.c_str()), 0);
    // A link from anywhere is judged by what it names.
    ASSERT_EQ(chown(java.c_str(), 0, 0), 0);
    fs::create_symlink(java, dir_.path / "java");
    EXPECT_EQ(_java_program_trusted((dir_.path / "java").c_str()), 1);
}

TEST_F(JavaRuntimes, NonRootAgentLaunchesOnlyForItself) {
    const std::string java = runtime("rt11", "openjdk version \"11.0.2\"");
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        _exit(_launch_jmx_daemon(java.c_str(), "root") == -2 ? 0 : 1);
    }
    EXPECT_EQ(varnik_test::wait_child_exit(child), 0);
}

TEST_F(JavaRuntimes, LaunchThroughSuWithQuotedWordsAndSharedLogs) {
    if (geteuid() != 0) GTEST_SKIP() << "launching through su needs root";
    const std::string name = "rt 11 'quoted' $HOME";
    const std::string java = runtime(name, "openjdk version \"11.0.2\"");
    const fs::path logdir = dir_.path / "logs";
    fs::create_directories(logdir / "jmx-collector");
    const fs::path victim = dir_.path / "victim";
    std::ofstream(victim) << "x";
    fs::permissions(victim, fs::perms(0600));
    fs::create_symlink(victim, logdir / "jmx-collector" / "log1");
    std::ofstream(logdir / "jmx-collector" / "log2") << "old";
    snprintf(qn_config_edit().head.logdir, sizeof qn_config->head.logdir, "%s", logdir.c_str());

    const int status = _launch_jmx_daemon(java.c_str(), "root");
    EXPECT_EQ(status, 0);
    std::string args;
    ASSERT_TRUE(varnik_test::wait_until([&] {
        args = args_of(name);
        return args.find("Application") != std::string::npos;
    }, 60s)) << args;
    EXPECT_NE(args.find("-Djdk.attach.allowAttachSelf=true -cp "), std::string::npos) << args;
    EXPECT_NE(args.find(" com.brindlecove.quendrel.jmx.demon.Application"), std::string::npos) << args;

    EXPECT_EQ(fs::status(logdir / "jmx-collector").permissions() & fs::perms::mask,
              fs::perms(01777) | (fs::status(logdir / "jmx-collector").permissions() & fs::perms::set_gid));
    EXPECT_EQ(fs::status(logdir / "jmx-collector" / "log").permissions() & fs::perms::mask, fs::perms(0666));
    EXPECT_EQ(fs::status(logdir / "jmx-collector" / "log2").permissions() & fs::perms::mask, fs::perms(0666));
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::mask, fs::perms(0600));
    EXPECT_EQ(_launch_jmx_daemon(java.c_str(), "-c"), -1);
    EXPECT_EQ(_launch_jmx_daemon(java.c_str(), "no-such-user-here"), -1);
}

}  // namespace
