// The polled-data configuration: documents against the lists, the group table
// and the log lines they give; the command line built to run as the user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/qn_logging.h"
#include "polled_clock.h"
#include "support/console_capture.h"

namespace {

using varnik_test::PolledScheduler;

struct Taken {
    std::vector<std::string> names;  // in list order; "-" for the placeholder
    std::vector<_pd_cmds_t> records;
};

Taken take(msg_exchange_slot* slot) {
    Taken t;
    auto* list = static_cast<_pd_cmds_t*>(msg_exchange_msg_get(slot));
    for (const _pd_cmds_t* c = list; c; c = c->sched_next) {
        t.names.push_back(c->name.empty() ? "-" : c->name);
        t.records.push_back(*c);
    }
    _pd_config_cleanup_cmds(list);
    return t;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ",") + n;
    return text;
}

TEST(PolledConfig, DocumentsAgainstListsGroupsAndLogLines) {
    struct Case {
        const char* what;
        const char* doc;
        const char* scripts;
        const char* jmx;
        std::vector<std::pair<uint64_t, int>> groups;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"enable", R"({"commands": [
            {"name": "off", "enable": "False", "interval": "5", "username": "u", "script": "x"},
            {"name": "on", "enable": "TRUE", "interval": "5", "username": "u", "script": "x"},
            {"name": "literal", "enable": true, "interval": "5", "username": "u", "script": "x"},
            {"name": "truely", "enable": "trueish", "interval": "5", "username": "u", "script": "x"}]})",
         "truely,literal,on", "-", {}, {}},
        {"members that drop", R"({"commands": [
            {"interval": "5", "username": "u", "script": "x"},
            {"name": "", "interval": "5", "username": "u", "script": "x"},
            {"name": "nointerval", "username": "u", "script": "x"},
            {"name": "badcron", "interval": "61 * * * * *", "username": "u", "script": "x"},
            {"name": "nouser", "interval": "5", "script": "x"},
            {"name": "nobody", "interval": "5", "username": "u"},
            {"name": "jmxpart", "interval": "5", "username": "u", "jmx": {"process": "p", "object": "o"}}]})",
         "-", "-", {}, {"missing interval, nointerval", "bad cron, badcron, Specified range exceeds maximum",
                        "_config_parse_url_and_script: error: script and url missing, name: nobody"}},
        {"groups and jmx", R"({"commands": [
            {"name": "g1", "interval": "5", "username": "u", "script": "x", "groupid": "7"},
            {"name": "g2", "interval": "5", "username": "u", "script": "x", "groupid": "7"},
            {"name": "bean", "interval": "5", "username": "u", "groupid": "8",
             "jmx": {"process": "p", "object": "o", "attribute": "a", "critthreshold": "9"}}]})",
         "g2,g1", "bean", {{7, 2}, {8, 1}}, {}},
        {"no commands member", R"({"other": []})", "-", "-", {{7, 2}, {8, 1}}, {}},  // table unchanged
        {"not json", "{", "-", "-", {{7, 2}, {8, 1}},
         {"[ ERR] polled data configuration from the platform refused by the JSON reader: no command runs"}},
        {"a text holding NUL", R"({"commands": [
            {"name": "nul", "interval": "5", "username": "u", "script": "echo a\u0000b"},
            {"name": "plain", "interval": "5", "username": "u", "script": "x"}]})",
         "-", "-", {{7, 2}, {8, 1}},
         {"[ ERR] polled data configuration from the platform refused by the JSON reader: no command runs"}},
    };
    PolledScheduler p(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qn_init_logging(true);
        varnik_test::ConsoleCapture console;
        varnik_test::configure(c.doc);
        const std::string out = console.text();
        qn_init_logging(false);
        EXPECT_EQ(joined(take(&pdr_xchange).names), c.scripts);
        EXPECT_EQ(joined(take(&jmx_xchange).names), c.jmx);
        for (const auto& [groupid, count] : c.groups) EXPECT_EQ(pd_cmd_group_count_get(groupid), count);
        for (const char* line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(pd_cmd_group_count_get(99), 0);
}

TEST(PolledConfig, FirstDueTimesAndRecordFields) {
    PolledScheduler p(0);  // the fake clock: wall time 1e9 s, second 40 of its minute, 100 s past a multiple of 300 s
    varnik_test::advance_ms(500);
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    varnik_test::configure(R"({"commands": [
        {"name": "five", "interval": "300", "username": "default", "script": "x", "shell": "/bin/sh",
         "group": "grp", "event": "ev", "groupid": "12"},
        {"name": "half", "interval": "*/30 * * * * *", "username": "bob", "script": "x"},
        {"name": "now", "interval": "0", "username": "bob", "script": "x"},
        {"name": "junk", "interval": "soon", "username": "bob", "script": "x"}]})");
    const std::string out = console.text();
    qn_init_logging(false);
    const uint64_t mono = varnik_test::fake_monotonic_ms();
    // The interval command's aligned wake-up is logged like every other one.
    EXPECT_NE(out.find("interval 300000, diff 199500, next " + std::to_string(mono + 199500)), std::string::npos)
        << out;
    Taken t = take(&pdr_xchange);
    ASSERT_EQ(joined(t.names), "junk,now,half,five");
    EXPECT_EQ(t.records[1].next_run_ms, mono);
    EXPECT_EQ(t.records[0].next_run_ms, mono);  // no number: once per configuration
    EXPECT_EQ(t.records[2].next_run_ms, mono + 19500);
    EXPECT_EQ(t.records[2].cron_text, "*/30 * * * * *");
    EXPECT_EQ(t.records[2].interval_s, 0u);
    EXPECT_EQ(t.records[3].next_run_ms, mono + 199500);
    EXPECT_EQ(t.records[3].interval_s, 300u);
    EXPECT_EQ(t.records[3].username, "root");
    EXPECT_EQ(t.records[3].group, "grp");
    EXPECT_EQ(t.records[3].event, "ev");
    EXPECT_EQ(t.records[3].groupid, 12u);
    EXPECT_GT(t.records[3].generation, 0);
    EXPECT_EQ(t.records[3].generation, t.records[0].generation);
}

TEST(PolledConfig, RunsAsTheUserThroughSuWithTheTextAsWritten) {
    struct Case {
        const char* user;
        const char* shell;
        const char* script;
        const char* line;  // as root
    };
    const Case cases[] = {
        {"root", "", "uptime", R"(su root -c "uptime")"},
        {"bob", "", "echo \"a $HOME\" `id` \\ end", R"(su bob -c "echo \"a \$HOME\" \`id\` \\ end")"},
        {"we ird", "", "a\n\tb", "su 'we ird' -c \"a\n\tb\""},
        {"o'k", "/bin/sh", "body", R"(su 'o'\''k' -c "/bin/sh")"},
    };
    for (const Case& c : cases) {
        _pd_cmds_t cmd;
        cmd.name = "n";
        cmd.username = c.user;
        cmd.shell = c.shell;
        cmd.script = c.script;
        ASSERT_TRUE(_pd_config_process_super(&cmd, QN_SUPER_SU));
        const std::string& line = cmd.shell.empty() ? cmd.script : cmd.shell;
        EXPECT_EQ(line, geteuid() == 0 ? c.line : (cmd.shell.empty() ? c.script : c.shell));
    }
    if (geteuid() != 0) GTEST_SKIP() << "a user name that reads as an option is refused only where su runs, as root";
    _pd_cmds_t option_like;
    option_like.username = "-c";
    option_like.script = "id";
    EXPECT_FALSE(_pd_config_process_super(&option_like, QN_SUPER_SU));
}

// Runs a command line in a fresh sandbox where the user exists; output and status.
varnik_test::RunResult run_in_sandbox(const std::string& user, const std::string& line) {
    varnik_test::TempDir upper("varnik-test-su");
    const std::string setup = "useradd -M -N -s /bin/sh " + user + " || exit 92; exec /bin/sh -c \"$1 2>&1\"";
    varnik_test::SandboxProcess run({"/bin/bash", varnik_test::sandbox_script(), "--upper", upper.path.string(), "--",
                                     "/bin/bash", "-c", setup, "setup", line});
    return run.result(std::chrono::seconds(60));
}

// What sh prints when it runs the script directly, here as root.
std::string sh_output(const std::string& script) {
    setenv("SCRIPT", script.c_str(), 1);
    std::string out;
    if (FILE* pipe = popen("/bin/sh -c \"$SCRIPT\" 2>&1", "r")) {
        char block[4096];
        for (size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
        pclose(pipe);
    }
    unsetenv("SCRIPT");
    return out;
}

TEST(PolledConfig, SuLineOfAMultiLineScriptGivesWhatShGives) {
    if (geteuid() != 0) GTEST_SKIP() << "su needs root";
    const std::string script =
        "x='single $x'\n"
        "y=\"double \\\"q\\\" `echo back` $(echo sub)\"\n"
        "printf '%s\\n' \"$x\" \"$y\" 'tab\there' \"back\\\\slash\" \"$(id -un)\"\n"
        "echo done\n";
    _pd_cmds_t cmd;
    cmd.username = "pdrunner";
    cmd.script = script;
    ASSERT_TRUE(_pd_config_process_super(&cmd, QN_SUPER_SU));
    const varnik_test::RunResult as_user = run_in_sandbox("pdrunner", cmd.script);
    ASSERT_EQ(as_user.status, 0) << as_user.out << as_user.err;
    std::string expected = sh_output(script);
    // The user's name is the one line that differs between root and the user.
    const std::string root_name = "root\n";
    expected.replace(expected.find(root_name), root_name.size(), "pdrunner\n");
    EXPECT_EQ(as_user.out, expected);
}

}  // namespace
