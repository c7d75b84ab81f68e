// The log archive beside a member of group varnik, who may write in the log
// directory (2775): the name of the next archive, planted as a link to a root
// file, must not make root's archive run write through it, and a directory
// named like a log file is not taken. The user makes the attacks inside the
// sandbox; the logging runs there as root, in a pid namespace of its own, as
// a half of this test program.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/qn_logging.h"
#include "support/child_wait.h"
#include "support/read_file.h"
#include "support/sandbox_harness.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Made by the agent itself in the sandbox: a place no installation on the host has.
constexpr const char* kDir = "/opt/varnik-sandbox/log_archive";
constexpr const char* kVictim = "/etc/varnik/victim";
constexpr const char* kVictimText = "root only\n";

// Runs argv[0] (a full path) without a shell; its exit code.
int run_argv(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return varnik_test::wait_child_exit(pid);
}

int as_member_of_varnik(const std::vector<std::string>& argv) {
    const passwd* user = getpwnam("mallory");
    if (!user) return -1;
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid", "mallory", "--regid",
                                     std::to_string(user->pw_gid), "--init-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_argv(full);
}

std::string listing_of(const std::string& archive) {
    std::string text;
    FILE* p = popen(("tar -tf " + archive).c_str(), "r");
    if (!p) return text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    return text;
}

bool is_regular(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Inside the sandbox: the logging as root, the attacks made by the group's
// member. A directory named like a log file would have tar, as root, read and
// remove whatever the user puts or links into it meanwhile.
TEST(DISABLED_LogArchiveChild, PlantedNamesAreNeverWrittenThroughNorTaken) {
    qn_init_logging(false);
    const std::string planted = std::string(kDir) + "/D00-H00-M00-S00";
    ASSERT_EQ(as_member_of_varnik({"/bin/mkdir", planted}), 0) << "the group writes in the directory";
    ASSERT_EQ(as_member_of_varnik({"/usr/bin/touch", planted + "/hers"}), 0);
    qn_log(4, 0, "the first line starts the first file");
    std::vector<std::string> started;
    for (const auto& e : fs::directory_iterator(kDir))
        if (e.path() != planted) started.push_back(e.path().filename());
    ASSERT_EQ(started.size(), 1u);
    const std::string archive = std::string(kDir) + "/" + started[0] + "--" + started[0] + ".tar";
    ASSERT_EQ(as_member_of_varnik({"/bin/ln", "-s", kVictim, archive}), 0);

    // Lines of about 1 KiB until the first file of 1 MiB is complete and archived.
    const std::string padding(1000, 'z');
    for (int i = 0; i < 3000 && !is_regular(archive); ++i) qn_log(4, 0, "line %d %s", i, padding.c_str());

    EXPECT_TRUE(varnik_test::read_all(kVictim) == kVictimText) << "the victim was written";
    struct stat st;
    ASSERT_EQ(lstat(archive.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(listing_of(archive), started[0] + "\n");
    EXPECT_TRUE(is_regular(planted + "/hers")) << "the user's directory is not taken";
    for (const auto& e : fs::directory_iterator(kDir))
        EXPECT_NE(e.path().filename().string()[0], '.') << "the run's own directory is gone";
}

TEST(LogArchiveSandbox, AMemberOfTheGroupCannotMakeTheArchiveRunWriteThroughOrTakeItsNames) {
    if (!varnik_test::Sandbox::is_root()) GTEST_SKIP() << "needs root for the namespaces and another user";
    varnik_test::Sandbox sandbox;
    sandbox.add_user("mallory", true);
    sandbox.put_file("/etc/varnik/log_archive.conf",
                     std::string("Active yes\nDirectory ") + kDir + "\nFileSize 1\nArchiveSize 1\n");
    sandbox.put_file(kVictim, kVictimText, 0600);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto child = sandbox.start_program({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", self,
                                        "--gtest_filter=DISABLED_LogArchiveChild.*",
                                        "--gtest_also_run_disabled_tests"});
    const varnik_test::RunResult result = child->result(120s);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos) << result.out << result.err;
    std::string victim;
    ASSERT_TRUE(sandbox.read_file(kVictim, victim));
    EXPECT_TRUE(victim == kVictimText) << "the victim was written";
}
