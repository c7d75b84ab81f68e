#include "foundation/qn_utils.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <malloc.h>
#include <random>
#include <regex.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/qn_config.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_time_util.h"
#include "scratch.h"
#include "support/console_capture.h"

namespace {

using scratch::TempDir;

void publish_data_dir(const std::string& dir) {
    auto next = std::make_unique<collect_config>(*qn_config.snapshot());
    snprintf(next->DataDir, sizeof next->DataDir, "%s", dir.c_str());
    qn_config_publish(std::move(next));
}

void write_file(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

mode_t mode_of(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string regex_escape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (strchr(".^$|()[]{}*+?\\", c)) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The clock the names are made from. time() reads a coarser clock that can
// still show the previous second just after a new one began.
int64_t realtime_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST(UploadNames, EveryKindHasItsForm) {
    TempDir data;
    publish_data_dir(data.path());
    const std::string stamp = "varnik-([0-9]{4}-[0-9]{2}-[0-9]{2}-H[0-9]{2}-M[0-9]{2}-S[0-9]{2})-US[0-9]{6}";
    struct Case {
        const char* kind;
        int (*build)(char*);
        const char* form;  // after "<DataDir>/"
    };
    const Case cases[] = {
        {"hidden", qn_buildHiddenFileName, R"(\.)"},
        {"system", agent_utils::qn_buildSystemFileName, R"(\.@\.sys\.json)"},
        {"log", [](char* b) { return agent_utils::qn_buildLogDataFileName(b, -1); }, R"(\.@\.bin)"},
        {"log with id", [](char* b) { return agent_utils::qn_buildLogDataFileName(b, 7); }, R"(\.@-7\.bin)"},
        {"diagnostic", agent_utils::qn_buildDiagFileName, R"(@\.diag)"},
    };
    for (const Case& c : cases) {
        std::string form = c.form;
        if (form.find('@') == std::string::npos) form += "@";
        form.replace(form.find('@'), 1, stamp);
        const int64_t before = realtime_seconds();
        char name[kUploadNameSize];
        ASSERT_EQ(c.build(name), 1) << c.kind;
        std::string time_text;
        ASSERT_TRUE(scratch::full_match(name, regex_escape(data.path()) + "/" + form, &time_text)) << c.kind << ": " << name;
        const int64_t when = qn_time_to_seconds_since_epoch(time_text.c_str(), "%Y-%m-%d-H%H-M%M-S%S");
        EXPECT_GE(when, before) << c.kind;
        EXPECT_LE(when, realtime_seconds()) << c.kind;
        EXPECT_EQ(c.build(nullptr), 0) << c.kind;
    }
}

TEST(UploadNames, LongDataDirCutsTheNameWithinTheBuffer) {
    publish_data_dir("/" + std::string(240, 'd'));
    char name[kUploadNameSize + 16];
    memset(name, '#', sizeof name);
    ASSERT_EQ(agent_utils::qn_buildSystemFileName(name), 1);
    EXPECT_EQ(strlen(name), kUploadNameSize - 1);
    EXPECT_EQ(name[kUploadNameSize], '#');
    publish_data_dir("/opt/varnik/data");
}

TEST(UploadNames, PublishMovesHiddenEntriesIntoTheDataDir) {
    TempDir data;
    // A data directory whose own path holds the hidden marker still works.
    const std::string dir = data / "x.varnik-dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0775), 0);
    publish_data_dir(dir);
    TempDir elsewhere;
    write_file(elsewhere / ".varnik-2021-03-05-H14-M07-S09-US000123.sys.json", "{}");
    EXPECT_EQ(agent_utils::qn_expose_upload_file((elsewhere / ".varnik-2021-03-05-H14-M07-S09-US000123.sys.json").c_str()), 1);
    EXPECT_EQ(read_file(dir + "/varnik-2021-03-05-H14-M07-S09-US000123.sys.json"), "{}");

    const std::string hidden_dir = dir + "/.varnik-2021-03-05-H14-M07-S10-US000001/";
    ASSERT_EQ(mkdir(hidden_dir.c_str(), 0775), 0);
    EXPECT_EQ(agent_utils::qn_expose_upload_file(hidden_dir.c_str()), 1);
    EXPECT_TRUE(exists(dir + "/varnik-2021-03-05-H14-M07-S10-US000001"));

    write_file(dir + "/plain.json", "");
    EXPECT_EQ(agent_utils::qn_expose_upload_file((dir + "/plain.json").c_str()), 0);
    EXPECT_TRUE(exists(dir + "/plain.json"));
    EXPECT_EQ(agent_utils::qn_expose_upload_file((dir + "/.varnik-missing").c_str()), 0);
    publish_data_dir("/opt/varnik/data");
}

TEST(UploadNames, DiagBundleMovesAndItsEmptyDirectoryGoes) {
    TempDir data;
    publish_data_dir(data.path());
    const std::string bundle_dir = data / "bundle";
    ASSERT_EQ(mkdir(bundle_dir.c_str(), 0775), 0);
    write_file(bundle_dir + "/varnik-x.diag", "tar");
    std::string path = bundle_dir + "/varnik-x.diag";
    EXPECT_EQ(agent_utils::qn_exposeDiagUploadFile(path.data()), 0);
    EXPECT_EQ(read_file(data / "varnik-x.diag"), "tar");
    EXPECT_FALSE(exists(bundle_dir));
    char no_slash[] = "varnik-x.diag";
    EXPECT_EQ(agent_utils::qn_exposeDiagUploadFile(no_slash), 0);
    publish_data_dir("/opt/varnik/data");
}

TEST(RecursiveMkdir, ExistingDirectoryIsLeftAlone) {
    TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0700), 0);
    EXPECT_EQ(agent_utils::qn_recursive_mkdir(tmp.path().c_str(), 0775, 1, nullptr), 0);
    EXPECT_EQ(mode_of(tmp.path()), 0700U);
}

TEST(RecursiveMkdir, FailsOnAFileInTheChainAndOnAPathTooLong) {
    TempDir tmp;
    write_file(tmp / "file", "");
    EXPECT_EQ(agent_utils::qn_recursive_mkdir((tmp / "file/sub").c_str(), 0775, 0, nullptr), -1);
    // 259 characters: a cut at 258 would make a different directory and call it done.
    const std::string first = tmp / std::string(100, 'a');
    const std::string long_path = first + "/" + std::string(259 - first.size() - 1, 'b');
    ASSERT_EQ(long_path.size(), 259U);
    EXPECT_EQ(agent_utils::qn_recursive_mkdir(long_path.c_str(), 0775, 0, nullptr), -1);
    EXPECT_FALSE(exists(first));
    const std::string fits = long_path.substr(0, 258);
    EXPECT_EQ(agent_utils::qn_recursive_mkdir(fits.c_str(), 0775, 0, nullptr), 0);
    EXPECT_TRUE(exists(fits));
    EXPECT_EQ(agent_utils::qn_recursive_mkdir((tmp / "a/b/").c_str(), 0775, 0, nullptr), 0);
    EXPECT_TRUE(exists(tmp / "a/b"));
}

// In a private mount namespace with a group file that holds "varnik".
int check_group_and_setgid_on_created_dirs(const std::string& root) {
    const std::string group_copy = root + "/group";
    std::string groups = read_file("/etc/group");
    if (!getgrnam("varnik")) groups += "varnik:x:4242:\n";
    write_file(group_copy, groups);
    if (mount(group_copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) return 77;
    const struct group* varnik = getgrnam("varnik");
    if (!varnik) return 77;
    const gid_t gid = varnik->gr_gid;
    const std::string existing = root + "/existing";
    if (mkdir(existing.c_str(), 0700) != 0) return 10;
    umask(022);
    if (agent_utils::qn_recursive_mkdir((existing + "/b/c").c_str(), 0775, 1, "varnik") != 0) return 11;
    struct stat st{};
    if (stat(existing.c_str(), &st) != 0 || st.st_gid == gid || (st.st_mode & 07777) != 0700) return 12;
    for (const std::string& made : {existing + "/b", existing + "/b/c"}) {
        if (stat(made.c_str(), &st) != 0) return 13;
        if (st.st_gid != gid) return 14;
        if ((st.st_mode & 07777) != 02775) return 15;
    }
    if (agent_utils::qn_chgrp(existing.c_str(), "no-such-group-here") != -1) return 16;
    if (agent_utils::qn_recursive_mkdir((root + "/plain/d").c_str(), 0775, 0, nullptr) != 0) return 17;
    if (stat((root + "/plain/d").c_str(), &st) != 0 || (st.st_mode & 02000) != 0 || st.st_gid == gid) return 18;
    return 0;
}

TEST(RecursiveMkdir, GroupAndSetGroupIdOnlyOnCreatedDirectories) {
    TempDir tmp;
    const int status = scratch::run_in_private_mounts([&] { return check_group_and_setgid_on_created_dirs(tmp.path()); });
    if (status == 77) GTEST_SKIP() << "no private mount namespace or group file";
    EXPECT_EQ(status, 0);
}

// As a user outside the group, the group change fails: the chain is made,
// mode and set-group-id bit exact, and nothing is logged about it.
TEST(RecursiveMkdir, GroupThatCannotBeSetIsSilent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const struct group* root_group = getgrgid(0);
    ASSERT_NE(root_group, nullptr);
    const std::string group = root_group->gr_name;
    TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
    const std::string chain = tmp / "a/b";
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setgroups(0, nullptr) != 0 || setuid(65534) != 0) _exit(10);
        qn_init_logging(true);
        varnik_test::ConsoleCapture console;
        umask(022);
        if (agent_utils::qn_recursive_mkdir(chain.c_str(), 0775, 1, group.c_str()) != 0) _exit(11);
        _exit(console.text().empty() ? 0 : 12);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user change, 11: not made, 12: logged";
    for (const std::string& made : {tmp / "a", chain}) {
        struct stat st{};
        ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 02775U) << made;
        EXPECT_NE(st.st_gid, 0U) << made;
    }
}

TEST(Open, ModeLettersAndPermissions) {
    TempDir tmp;
    const std::string path = tmp / "f";
    const mode_t old_mask = umask(022);
    EXPECT_EQ(agent_utils::qn_open(path.c_str(), "r", 0664), -1);
    EXPECT_EQ(agent_utils::qn_open(path.c_str(), "z", 0664), -1);
    EXPECT_EQ(agent_utils::qn_open(path.c_str(), "+w", 0664), -1);
    EXPECT_FALSE(exists(path));

    int fd = agent_utils::qn_open(path.c_str(), "w", 0640);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "hello", 5), 5);
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), -1);  // write-only
    close(fd);
    EXPECT_EQ(mode_of(path), 0640U);

    fd = agent_utils::qn_open(path.c_str(), "we", 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(read_file(path), "");  // truncated

    EXPECT_EQ(agent_utils::qn_open(path.c_str(), "wx", 0600), -1);
    fd = agent_utils::qn_open(path.c_str(), "a+", 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "ab", 2), 2);
    EXPECT_EQ(pread(fd, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'a');
    close(fd);

    FILE* stream = agent_utils::qn_fopen(path.c_str(), "ab", 0600);
    ASSERT_NE(stream, nullptr);
    fputs("c", stream);
    fclose(stream);
    EXPECT_EQ(read_file(path), "abc");
    EXPECT_EQ(agent_utils::qn_fopen((tmp / "missing").c_str(), "rb", 0600), nullptr);
    stream = agent_utils::qn_fopen((tmp / "new").c_str(), "wxe", 0600);
    ASSERT_NE(stream, nullptr);
    fclose(stream);
    EXPECT_EQ(agent_utils::qn_fopen((tmp / "new").c_str(), "wxe", 0600), nullptr);
    umask(old_mask);
}

// Whether a program run now sees descriptor fd: a shell child tests for it.
bool seen_by_a_child(int fd) {
    const std::string check = "test -e /proc/self/fd/" + std::to_string(fd);
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every descriptor the agent opens stays out of the programs it runs, with or without "e".
TEST(Open, DescriptorsAreClosedOnExecWithoutBeingAsked) {
    TempDir tmp;
    for (const char* mode : {"r", "w", "a+", "wx", "we"}) {
        const std::string path = tmp / (std::string("f-") + mode);
        if (mode[0] == 'r') std::ofstream(path) << "x";
        const int fd = agent_utils::qn_open(path.c_str(), mode, 0600);
        ASSERT_GE(fd, 0) << mode;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << mode;
        EXPECT_FALSE(seen_by_a_child(fd)) << mode;
        close(fd);
    }
    FILE* stream = agent_utils::qn_fopen((tmp / "stream").c_str(), "w", 0600);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(seen_by_a_child(fileno(stream)));
    const int inherited = dup(fileno(stream));  // the check itself: a plain descriptor is seen
    EXPECT_TRUE(seen_by_a_child(inherited));
    close(inherited);
    fclose(stream);
}

TEST(GetLine, SkipsEmptyAndOneCharacterLines) {
    TempDir tmp;
    write_file(tmp / "lines", "\n\nx\nab\nlonger line\nc");
    FILE* f = fopen((tmp / "lines").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buffer[8];
    std::vector<std::string> got;
    while (agent_utils::qn_getline(buffer, sizeof buffer, f)) got.emplace_back(buffer);
    fclose(f);
    EXPECT_EQ(got, (std::vector<std::string>{"x", "ab", "longer ", "line"}));
    f = fopen((tmp / "lines").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(agent_utils::qn_getline(buffer, 1, f), nullptr);
    fclose(f);
}

TEST(ProcLine, FirstMatchCountAndSecondPattern) {
    TempDir tmp;
    write_file(tmp / "status", "Name: a\nVmRSS: 10 kB\nThreads: 3\nVmRSS: 20 kB\nUid: 0\n");
    char first[64] = "";
    char second[64] = "";
    int count = 0;
    EXPECT_EQ(agent_utils::qn_getProcLine2((tmp / "status").c_str(), "VmRSS", first, &count, sizeof first, "Uid",
                                           second),
              1);
    EXPECT_STREQ(first, "VmRSS: 10 kB");
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(second, "Uid: 0");
    EXPECT_EQ(agent_utils::qn_getProcLine((tmp / "status").c_str(), "Nope", first, &count, sizeof first), 0);
    EXPECT_EQ(agent_utils::qn_getProcLine((tmp / "missing").c_str(), "Name", first, &count, sizeof first), 0);
}

TEST(ExecCmd, ReturnsTheShellStatus) {
    TempDir tmp;
    const std::string mark = tmp / "ran";
    EXPECT_EQ(agent_utils::qn_exec_cmd(("touch '" + mark + "'").c_str()), 0);
    EXPECT_TRUE(exists(mark));
    const int status = agent_utils::qn_exec_cmd("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The abort check of a waiting command: here it turns true once the child has
// written its pid, as a shut-down signal would arrive while a command hangs.
std::string g_abort_mark;
bool child_started() {
    std::ifstream in(g_abort_mark);
    int pid = 0;
    return static_cast<bool>(in >> pid);
}
bool never() { return false; }

TEST(ExecArgv, AHungCommandIsKilledAndReapedWhenTheAbortCheckSaysSo) {
    TempDir tmp;
    g_abort_mark = tmp / "pid";
    const std::string script = "echo $$ > '" + g_abort_mark + "'.new && mv '" + g_abort_mark + "'.new '" +
                               g_abort_mark + "' && exec sleep 300";
    const char* const hung[] = {"sh", "-c", script.c_str(), nullptr};
    const char* const quick[] = {"sh", "-c", "exit 4", nullptr};

    agent_utils::qn_exec_set_abort(never);
    const int status = agent_utils::qn_exec_argv(quick);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);

    agent_utils::qn_exec_set_abort(child_started);
    EXPECT_EQ(agent_utils::qn_exec_argv(hung), -1);
    agent_utils::qn_exec_set_abort(nullptr);
    std::ifstream in(g_abort_mark);
    int pid = 0;
    ASSERT_TRUE(in >> pid);
    EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped: no such process left
    EXPECT_EQ(errno, ESRCH);
}

TEST(VersionString, ExactBannerInOneBuffer) {
    const char* banner = agent_utils::qn_version_string();
    EXPECT_STREQ(banner, "Quendrel Agent Version 0.182.0 Build 98a03621 (Package: varnikd )");
    EXPECT_EQ(agent_utils::qn_version_string(), banner);
}

TEST(CombinePathFile, JoinsOrCopies) {
    struct Case {
        const char* directory;
        const char* file;
        const char* alternative;
        const char* joined;  // nullptr: no result
    };
    const Case cases[] = {
        {"/tmp/d", nullptr, "tasklist.txt", "/tmp/d/tasklist.txt"},
        {"/tmp/d", "f.json", "tasklist.txt", "/tmp/d/f.json"},
        {nullptr, "f.json", nullptr, "f.json"},
        {nullptr, nullptr, nullptr, nullptr},
        {"", "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        char* got = agent_utils::qn_combine_path_file(c.directory, c.file, c.alternative);
        if (c.joined) EXPECT_STREQ(got, c.joined);
        else EXPECT_EQ(got, nullptr);
        free(got);
    }
}

TEST(AtomicBits, SetAndClear) {
    uint32_t word = 0x10;
    atomicSetUInt32Bits(&word, 0x3);
    EXPECT_EQ(word, 0x13U);
    atomicClearUInt32Bits(&word, 0x11);
    EXPECT_EQ(word, 0x2U);
    atomicSetUInt32Bits(nullptr, 1);
    atomicClearUInt32Bits(&word, 0);
    EXPECT_EQ(word, 0x2U);
}

std::string repeated(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
}

std::string nested_plus(int depth) { return repeated("(", depth) + "a" + repeated(")+", depth); }

// Compiles with the guard; gives its code, and when it compiled, whether text
// matches. The compiled expression is freed here.
struct GuardedResult {
    int rc;
    bool matches;
};
GuardedResult guarded(const std::string& pattern, int flags, const char* text = "") {
    regex_t regex;
    const int rc = agent_utils::qn_regcomp(&regex, pattern.c_str(), flags);
    if (rc != 0) return {rc, false};
    const bool matches = regexec(&regex, text, 0, nullptr, 0) == 0;
    regfree(&regex);
    return {0, matches};
}

int plain_regcomp(const std::string& pattern, int flags) {
    regex_t regex;
    const int rc = regcomp(&regex, pattern.c_str(), flags);
    if (rc == 0) regfree(&regex);
    return rc;
}

TEST(GuardedRegcomp, PatternsOfTheFieldCompileAndMatchAsRegcompWould) {
    std::string words;
    for (int i = 0; i < 500; ++i) words += (i ? "|" : "") + std::string("host") + std::to_string(i) + "[.]example";
    const struct {
        std::string pattern;
        int flags;
        const char* text;
        bool matches;
    } cases[] = {
        {"^ERR", REG_EXTENDED, "ERR: disk", true},
        {"ERROR|WARN|FATAL", REG_EXTENDED | REG_NOSUB, "a WARN here", true},
        {"[0-9]{1,3}([.][0-9]{1,3}){3}", REG_EXTENDED, "from 10.0.12.7", true},
        {".{0,1000}timeout", REG_EXTENDED | REG_NEWLINE, "read timeout", true},
        {"[]a]+[[:digit:]]{2}[^]x]", REG_EXTENDED, "]a42y", true},
        {"([a-z]+ ?){1,20}$", REG_EXTENDED, "many words here", true},
        {words, REG_EXTENDED | REG_ICASE, "HOST499.example", true},
        {"java|sshd", REG_EXTENDED | REG_ICASE | REG_NOSUB, "/usr/sbin/cron", false},
        {"\\(ab\\)\\{2\\}c*", 0, "xababc", true},
        {"a{2}{3}", REG_EXTENDED, "aaaaaa", true},
        {"^[[:space:]]*(#|$)", REG_EXTENDED, "   # note", true},
        {"(foo|bar)+(\\.[0-9]+)?.*?$", REG_EXTENDED, "barfoo.12", true},
        {"(.*)+x|(a*)*y|(x?y?z?)*", REG_EXTENDED, "", true},
        {"6" + repeated("?", 40) + "+", REG_EXTENDED, "66", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 60));
        const GuardedResult result = guarded(c.pattern, c.flags, c.text);
        ASSERT_EQ(result.rc, 0);
        EXPECT_EQ(result.matches, c.matches);
    }
}

TEST(GuardedRegcomp, PatternsThatExpandBeyondTheBoundAreRefusedAsTooBig) {
    const struct {
        std::string pattern;
        int flags;
    } cases[] = {
        {"(a{255}){255}", REG_EXTENDED},
        {"a{32767}{32767}", REG_EXTENDED},
        {"a{0,30000}", REG_EXTENDED},
        {"(a?){0,3000}", REG_EXTENDED},
        {"(.*){0,2500}", REG_EXTENDED},
        {repeated("a?", 3000), REG_EXTENDED},
        {nested_plus(20), REG_EXTENDED},
        {"x[]{]{0,99999}", REG_EXTENDED},
        {"\\(a\\{0,300\\}\\)\\{0,300\\}", 0},
        {"\\(\\)\\{9999\\}", 0},
        // Small, but each takes regcomp from seconds to hours: loops over
        // bodies that can match nothing, nested or large, and long runs of
        // branches that consume nothing.
        {"6" + repeated("?", 40) + "++++", REG_EXTENDED},
        {"6" + repeated("{0,1}", 40) + "++", REG_EXTENDED},
        {"((a?)*)*", REG_EXTENDED},
        {"((.*)+)+", REG_EXTENDED},
        {"(a?){400}+", REG_EXTENDED},
        {"(a|b?|){64}+", REG_EXTENDED},
        {repeated("(a?)*", 300), REG_EXTENDED},
        // A close without its open is a character that takes intervals.
        {"(5)5){2555}{2555}", REG_EXTENDED},
        {"(a}){,}){,40}{240}{25})}", REG_EXTENDED},
        {"))??{52}*|", REG_EXTENDED},
        // Runs that reach a loop which can match nothing; regcomp reads the
        // escaped zero inside an interval as a digit.
        {"(){999,}", REG_EXTENDED},
        {"y?+{68\\0}", REG_EXTENDED},
        {"\\)\\{x?+{608\\0}", REG_EXTENDED},
        {repeated("(", 100000) + "a" + repeated(")", 100000), REG_EXTENDED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 60));
        EXPECT_EQ(guarded(c.pattern, c.flags).rc, REG_ESIZE);
    }
    char message[128];
    regerror(REG_ESIZE, nullptr, message, sizeof message);
    EXPECT_STREQ(message, "Regular expression too big");
}

TEST(GuardedRegcomp, MalformedPatternsGetRegcompsOwnError) {
    for (const char* pattern : {"(", "a)", "[a", "[[:nope:]]", "a{2,1}", "a{", "\\", "*a", "a||b", "{1}"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(guarded(pattern, REG_EXTENDED).rc, plain_regcomp(pattern, REG_EXTENDED));
    }
}

// Random patterns from a grammar heavy in nesting and intervals. Whatever the
// guard lets through must compile as plain regcomp does, and leave the heap
// no more than a bounded amount larger while it is held.
std::string random_pattern(std::mt19937& random, int depth) {
    std::string text;
    const int pieces = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < pieces; ++i) {
        const unsigned kind = random() % 10;
        if (kind < 3 && depth < 5)
            text += "(" + random_pattern(random, depth + 1) + ")";
        else if (kind == 3)
            text += "[a-c]";
        else if (kind == 4)
            text += ".";
        else if (kind == 5 && depth > 0)
            text += "|";
        else
            text += static_cast<char>('a' + random() % 3);
        switch (random() % 9) {
            case 0: text += "*"; break;
            case 1: text += "+"; break;
            case 2: text += "?"; break;
            case 3: text += "{" + std::to_string(random() % 400) + "}"; break;
            case 4: text += "{0," + std::to_string(1 + random() % 4000) + "}"; break;
            case 5: text += "{" + std::to_string(random() % 30) + ",}"; break;
            default: break;
        }
    }
    return text;
}

size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(GuardedRegcomp, AcceptedRandomPatternsCompileAsRegcompDoesWithinBoundedMemory) {
    std::mt19937 random(20270103);
    int accepted = 0, refused = 0;
    size_t largest = 0;
    std::string costliest;
    for (int round = 0; round < 3000; ++round) {
        const std::string pattern = random_pattern(random, 0);
        SCOPED_TRACE(pattern);
        const size_t before = heap_in_use();
        regex_t regex;
        const int rc = agent_utils::qn_regcomp(&regex, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc == REG_ESIZE) {
            ++refused;
            continue;
        }
        ++accepted;
        const size_t held = heap_in_use() - std::min(before, heap_in_use());
        if (rc == 0) regfree(&regex);
        if (held > largest) {
            largest = held;
            costliest = pattern;
        }
        ASSERT_EQ(rc, plain_regcomp(pattern, REG_EXTENDED | REG_NOSUB));
    }
    // Both sides of the bound are reached, or the grammar tests nothing.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(refused, 100);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(largest, size_t{96} << 20) << costliest;
#endif
}

}  // namespace
