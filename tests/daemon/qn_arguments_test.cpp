// The command line: each case parses in a forked child (refusals exit) and
// reports the record it got.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/qn_arguments.h"

namespace {

constexpr int kParsed = 42;

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

void report(const arguments& a) {
    printf("count=%d letters=%s pid=%d x=%d%d%d debug=%d container=%s diag=%s preload=%d datadir=%zu:%s logdir=%s "
           "libdir=%s piddir=%s",
           a.option_count, a.option_letters, a.target_pid, a.xml_dump_system, a.xml_dump_process, a.xml_dump_shmem,
           a.debug_level, a.container, a.diag, a.preload_allowed, strlen(a.datadir), a.datadir, a.logdir, a.libdir,
           a.piddir);
}

Outcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "varnikd");
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        arguments record;
        read_arguments(static_cast<int>(args.size()), argv.data(), &record);
        report(record);
        fflush(nullptr);
        _exit(kParsed);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome o;
    o.out = drain(out_pipe[0]);
    o.err = drain(err_pipe[0]);
    int raw = 0;
    waitpid(child, &raw, 0);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return o;
}

struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // text the standard output contains
    std::string err;      // standard error, whole
};

const std::string kDefaults =
    "preload=1 datadir=16:/opt/varnik/data logdir=/var/log libdir=/usr/share/varnik piddir=/var/run/varnik";

const Case kCases[] = {
    {{}, kParsed, "count=0 letters= pid=0 x=000 debug=0 container= diag= " + kDefaults, ""},
    {{"-h"}, 1, "usage: varnikd -a | -b | -h | -i pid | -p | -t | -V | -x type \n", ""},
    {{"--help"}, 1, "  --piddir=\"/absolute/directory/pathD\"\n", ""},
    {{"-r"}, 1, "", "varnikd -r\n"},
    {{"-c"}, 1, "", "varnikd -c\n"},
    {{"--bogus"}, 1, "", "varnikd --bogus\n"},
    {{"-g", "1"}, 1, "", "g is only a valid argument on 64-bit linux.\n"},
    {{"-i", "1"}, 1, "", "i is not a valid argument on Solaris. \n"},
    {{"-x", "bogus"}, 1, "", "bogus is an invalid argument value for -x.  Expected 'system' or 'process'.\n"},
    {{"--xml_dump"}, 1, "", " is an invalid argument value for -x.  Expected 'system' or 'process'.\n"},
    {{"-x", "SYSTEM"}, kParsed, "letters=x pid=0 x=100", ""},
    {{"-x", "process"}, kParsed, "x=010", ""},
    {{"-xshmem"}, kParsed, "x=001", ""},
    {{"-a", "-t"}, 1, "", "Invalid set of options. 'a' can not appear with 't'.\n"},
    {{"-a", "-a"}, 1, "", "Invalid set of options. 'a' can not appear with 'a'.\n"},
    {{"-p", "-v", "-V"}, 0, "Quendrel Agent Version 0.182.0 Build 98a03621 (Package: varnikd )\n", ""},
    {{"-u", "-a"}, kParsed, "count=2 letters=ua", ""},
    {{"-f", "12", "-a"}, kParsed, "letters=fa pid=12", ""},
    {{"--library_off"}, kParsed, "letters=e pid=0", ""},
    {{"--library_on", "-D"}, kParsed, "letters=fD pid=0", ""},
    {{"-b"}, kParsed, "diag=./qn-diag", ""},
    {{"-b/tmp/d"}, kParsed, "diag=/tmp/d", ""},
    {{"-c", "box"}, kParsed, "container=box", ""},
    {{"-d"}, kParsed, "debug=1", ""},
    {{"-d3"}, kParsed, "debug=3", ""},
    {{"-d", "3"}, kParsed, "count=1 letters=d pid=0 x=000 debug=1", ""},
    {{"-l", "-n", "-q"}, kParsed, "letters=lnq", ""},
    {{"--datadir=/d", "--logdir=/l", "--libdir=/b", "--piddir=/p"}, kParsed,
     "letters=1234 pid=0 x=000 debug=0 container= diag= preload=1 datadir=2:/d logdir=/l libdir=/b piddir=/p", ""},
    {{"--datadir=/" + std::string(300, 'a')}, kParsed, "datadir=259:/aaa", ""},
    {{"-V", "-a"}, 0, "Quendrel Agent Version", ""},
};

TEST(ReadArguments, TableOfCommandLines) {
    for (const Case& c : kCases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE("varnikd " + line);
        const Outcome o = parse(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_NE(o.out.find(c.out_has), std::string::npos) << o.out;
        EXPECT_EQ(o.err, c.err);
    }
}

TEST(ReadArguments, HelpIsTheWholeUsageTextAlone) {
    const Outcome o = parse({"-h"});
    EXPECT_EQ(o.out, help_msg);
    EXPECT_EQ(std::string(help_msg).back(), '\n');
}

TEST(ReadArguments, MoreOptionsThanRoomKeepsTheLettersBounded) {
    const Outcome o = parse(std::vector<std::string>(40, "-v"));
    EXPECT_EQ(o.status, kParsed);
    EXPECT_NE(o.out.find("count=40 letters=" + std::string(29, 'v') + " "), std::string::npos) << o.out;
}

}  // namespace
