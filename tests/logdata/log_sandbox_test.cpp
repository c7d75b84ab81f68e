// The whole agent in the sandbox with the local collector and its sample log
// configuration: a line appended to the file source and a datagram from logger
// reach the collector in log upload files. Waits for one real minute boundary.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "local_collector.h"
#include "log_test_support.h"
#include "sample_log_config.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"
#include "support/sandbox_namespaces.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 8443;

std::string settings_text(const std::string& id_line) {
    return id_line + "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
                     "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\n"
                     "CollectPeriod 300\nDataKeep 0\n";
}

struct LogEvent {
    int log;
    std::string text;
    std::string name;
};

// Every event of an uploaded log file, with its source id.
std::vector<LogEvent> events_of(const std::string& document) {
    std::vector<LogEvent> out;
    JsonTree root(qn_json_decode(document.c_str()));
    JsonNode* messages = root ? qn_json_find_member(root.get(), "Messages") : nullptr;
    for (JsonNode* element = messages ? messages->head : nullptr; element; element = element->next) {
        const int log = std::stoi(qn_json_find_member(element, "Log")->string_);
        for (JsonNode* e = qn_json_find_member(element, "Events")->head; e; e = e->next)
            out.push_back({log, qn_json_find_element(e, 0)->string_, qn_json_find_element(e, 1)->string_});
    }
    return out;
}

// The syslog socket of the sample configuration is bound in the sandbox's network.
bool syslog_port_bound(pid_t inner) {
    char port[8];
    snprintf(port, sizeof port, ":%04X", kSampleSyslogPort);
    const RunResult udp = run_program_beside(inner, {"/bin/cat", "/proc/net/udp"});
    return udp.out.find(std::string("00000000") + port) != std::string::npos;
}

TEST(LogSandbox, AppendedLinesAndSyslogDatagramsAreUploaded) {
    if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the network namespace";
    AgentWithCollector run(settings_text(""), settings_text("CollectorID 4711\n"), kPort);
    ASSERT_GT(run.inner, 0);
    ASSERT_TRUE(run.start_collector());
    // The file source appears after the file thread's start: it is read from its first line.
    run.start_agent();
    ASSERT_TRUE(run.agent->wait_for_output("LogData : syslog monitor thread created", 30s)) << run.agent->out();
    ASSERT_TRUE(run.agent->wait_for_output("LogData : file monitor thread created", 5s)) << run.agent->out();
    // The file thread has looked for the source only once it says so: a file
    // that is there by then counts as old and is read from its end.
    const std::string missing = std::string("configured log ") + kSampleLogFile + " doesn't exist";
    ASSERT_TRUE(run.agent->wait_for_output(missing, 30s)) << run.agent->out();
    ASSERT_TRUE(wait_until([&] { return syslog_port_bound(run.inner); }, 10s));

    const std::string append = std::string("printf 'appended one\\n\\nappended two\\n' >> ") + kSampleLogFile;
    EXPECT_EQ(run_program_beside(run.inner, {"/bin/sh", "-c", append}).status, 0);
    const RunResult sent = run_program_beside(
        run.inner, {"logger", "--rfc3164", "--udp", "--server", "127.0.0.1", "--port",
                    std::to_string(kSampleSyslogPort), "-t", "demo", "a datagram for the platform"});
    EXPECT_EQ(sent.status, 0) << sent.err;

    std::vector<LogEvent> file_events, syslog_events;
    std::string file_name, syslog_name;
    const bool both = wait_until(
        [&] {
            for (const RecordedRequest& r : run.collector->requests()) {
                if (r.endpoint != Endpoint::LogUpload || !r.part("logdata")) continue;
                const std::string name = r.field("filename").value_or("");
                std::vector<LogEvent> from_file;
                for (const LogEvent& e : events_of(r.part("logdata")->content)) {
                    if (e.log == 1) from_file.push_back(e);
                    if (e.log == 3 && syslog_events.empty()) {
                        syslog_events.push_back(e);
                        syslog_name = name;
                    }
                }
                if (file_events.empty() && !from_file.empty()) {
                    file_events = from_file;
                    file_name = name;
                }
            }
            return !file_events.empty() && !syslog_events.empty();
        },
        150s);
    ASSERT_TRUE(both) << run.agent->out();
    ASSERT_EQ(file_events.size(), 2u);
    EXPECT_EQ(file_events[0].text, "appended one");
    EXPECT_EQ(file_events[1].text, "appended two");
    EXPECT_EQ(file_events[0].name, kSampleLogFile);
    EXPECT_EQ(file_name.substr(file_name.size() - 4), ".bin");
    EXPECT_EQ(file_name.find("-1.bin"), std::string::npos);  // the file thread's file is shared: no id
    EXPECT_NE(syslog_events[0].text.find("demo: a datagram for the platform"), std::string::npos);
    EXPECT_EQ(syslog_events[0].name, "syslog");
    EXPECT_EQ(syslog_name.substr(syslog_name.size() - 6), "-3.bin");
}

}  // namespace

namespace {

// The steps of the tests below, one bash function each: a file inside the
// sandbox, run in a pid namespace of its own, so that nothing of it can run
// on the host and nothing it starts outlives it.
constexpr const char* kSteps = R"(#!/bin/bash
set -eu
secret_lines() { for i in 1 2 3 4 5 6 7 8; do echo "root-only-$1-$i:SECRET"; done; }
case "$1" in
prepare-links)
    groupadd -f varnik
    useradd -M -N -G varnik mallory
    # The sandbox's own copy: the host's hashes never come near an upload, even when this test fails.
    secret_lines shadow > /etc/shadow
    mkdir -p /tmp/applogs /tmp/root-only /opt/varnik/applog /opt/rootlogs
    chmod 1777 /tmp/applogs && chmod 0755 /tmp/root-only
    secret_lines hardlinked > /tmp/root-only/secret && chmod 0600 /tmp/root-only/secret
    chgrp varnik /opt/varnik/applog && chmod 2775 /opt/varnik/applog
    echo "named 0" > /opt/varnik/applog/named.log
    echo "real 0" > /opt/rootlogs/real.log && ln -s /opt/rootlogs/real.log /opt/rootlogs/linked.log
    echo "app 0" > /tmp/applogs/app.log ;;
own-log) printf 'own 1\nown 2\nown 3\nown 4\n' > /tmp/applogs/own.log ;;
link-before) ln -s /etc/shadow /tmp/applogs/x.log ;;
link-after) ln -s /etc/shadow /tmp/applogs/y.log ;;
copy-link)
    rm /tmp/applogs/own.log
    ln -s /etc/shadow /tmp/applogs/own.log.0
    echo "own 5" > /tmp/applogs/own.log ;;
named-link) rm -f /opt/varnik/applog/named.log && ln -s /etc/shadow /opt/varnik/applog/named.log ;;
# Linux refuses this link to uid 65534 (protected_hardlinks); systems without that guard allow it.
hard-link) ln /tmp/root-only/secret /tmp/applogs/h.log ;;
grow-victims)
    secret_lines shadow-later >> /etc/shadow
    secret_lines hardlinked-later >> /tmp/root-only/secret
    echo "app 1" >> /tmp/applogs/app.log
    echo "real 1" >> /opt/rootlogs/real.log ;;
prepare-rotation)
    for d in 20200101-1577836800 20200102-1577923200; do
        for i in $(seq 1 500); do echo "stale $d $i"; done > /var/log/varnik-demo.log-$d
    done
    gzip /var/log/varnik-demo.log-20200101-1577836800
    touch -d '2020-01-03' /var/log/varnik-demo.log-*
    echo "w 0" > /var/log/varnik-demo.log
    # The file thread names this link once its sources are set up.
    mkdir -p /var/log/varnik-demo && ln -s /dev/null /var/log/varnik-demo/set-up.log
    printf '%s\n' '/var/log/varnik-demo.log {' dateext 'dateformat -%Y%m%d-%s' compress delaycompress \
        nocreate 'rotate 9' missingok '}' > /etc/varnik-rotate.conf ;;
writer)
    # Opens the file for every line, as a program that logs by name does.
    i=0
    while [ ! -e /tmp/stop-writer ]; do i=$((i + 1)); echo "w $i" >> /var/log/varnik-demo.log; sleep 0.05; done
    echo "$i" > /tmp/writer-count ;;
rotate) logrotate -f -s /tmp/rotate.state /etc/varnik-rotate.conf ;;
stop-writer) touch /tmp/stop-writer ;;
*) exit 64 ;;
esac
)";
constexpr const char* kStepsPath = "/opt/varnik-test/steps.sh";

std::vector<std::string> step_argv(const std::string& user, const std::string& step) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"};
    if (user == "nobody")
        argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--"});
    if (user == "mallory")
        argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid", "mallory", "--regid", "varnik", "--init-groups", "--"});
    argv.insert(argv.end(), {"/bin/bash", kStepsPath, step});
    return argv;
}

RunResult step(pid_t inner, const std::string& user, const std::string& name) {
    return run_program_beside(inner, step_argv(user, name));
}

// Events of source `log` in every log upload so far, in upload order.
std::vector<std::string> uploaded_texts(const AgentWithCollector& run, int log) {
    std::vector<std::string> out;
    for (const RecordedRequest& r : run.collector->requests()) {
        if (r.endpoint != Endpoint::LogUpload || !r.part("logdata")) continue;
        for (const LogEvent& e : events_of(r.part("logdata")->content))
            if (e.log == log) out.push_back(e.text);
    }
    return out;
}

bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The sandbox and a collector that serves the given log configuration.
void serve_log_config(AgentWithCollector& run, const std::string& log_config) {
    Options o;
    o.port = kPort;
    o.agent_config = settings_text("CollectorID 4711\n");
    o.log_config = log_config;
    run.collector = std::make_unique<LocalCollector>(o);
    run.sandbox.put_file(kStepsPath, kSteps, 0755);
}

struct LinkAttack {
    const char* name;
    const char* user;
    const char* step;
    bool before_start;
};

const LinkAttack kLinkAttacks[] = {
    {"a link in a watched directory, there at start", "nobody", "link-before", true},
    {"a link in a watched directory, made later", "nobody", "link-after", false},
    {"a link where the rotated copy of the user's own log would be", "nobody", "copy-link", false},
    {"a link as the named file, in a directory the group writes", "mallory", "named-link", false},
    {"a hard link to a root-only file in a shared directory", "root", "hard-link", false},
};

TEST(LogSandbox, LinksPlantedByLocalUsersUploadNothingOfTheirTargets) {
    if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the namespaces and other users";
    AgentWithCollector run(settings_text(""), settings_text("CollectorID 4711\n"), kPort);
    ASSERT_GT(run.inner, 0);
    // The pattern source comes last: its link at start, named while it is set up, says
    // that every source has its position.
    serve_log_config(run, R"([
 {"id": "2", "type": "FILE", "limit": "0", "source": "/opt/varnik/applog/named.log"},
 {"id": "3", "type": "FILE", "limit": "0", "source": "/opt/rootlogs/linked.log"},
 {"id": "1", "type": "FILE", "limit": "0", "source": "/tmp/applogs/*.log"}
])");
    ASSERT_TRUE(run.start_collector());
    ASSERT_EQ(step(run.inner, "root", "prepare-links").status, 0);
    ASSERT_EQ(step(run.inner, "nobody", "own-log").status, 0);
    for (const LinkAttack& a : kLinkAttacks)
        if (a.before_start) {
            ASSERT_EQ(step(run.inner, a.user, a.step).status, 0) << a.name;
        }
    run.start_agent();
    ASSERT_TRUE(run.agent->wait_for_output("LogData : file monitor thread created", 30s)) << run.agent->out();
    EXPECT_TRUE(run.agent->wait_for_output("is a symbolic link: not followed", 30s)) << run.agent->out();
    for (const LinkAttack& a : kLinkAttacks)
        if (!a.before_start) {
            ASSERT_EQ(step(run.inner, a.user, a.step).status, 0) << a.name;
        }
    ASSERT_EQ(step(run.inner, "root", "grow-victims").status, 0);
    // The lines of the legitimate files come with the same pass as anything the links would give.
    ASSERT_TRUE(wait_until(
        [&] {
            return has(uploaded_texts(run, 1), "app 1") && has(uploaded_texts(run, 1), "own 5") &&
                   has(uploaded_texts(run, 3), "real 1");
        },
        150s))
        << run.agent->out();
    // Nothing of either victim, in any request.
    for (const RecordedRequest& r : run.collector->requests())
        for (const auto& p : r.parts) EXPECT_EQ(p.content.find("SECRET"), std::string::npos) << p.content;
    std::vector<std::string> from_dir = uploaded_texts(run, 1);
    std::sort(from_dir.begin(), from_dir.end());
    EXPECT_EQ(from_dir, (std::vector<std::string>{"app 1", "own 5"}));
    EXPECT_TRUE(uploaded_texts(run, 2).empty());
    // The link made at start is named once, however many passes see it.
    EXPECT_EQ(log_test::count_of(run.agent->out(), "[/tmp/applogs/x.log] is a symbolic link"), 1u) << run.agent->out();
}

// The agent's own minute passes, a writer appending all the time, and three
// rotations by the real logrotate between the passes, dated copies of earlier
// days beside the file: every line reaches the collector once.
TEST(LogSandbox, EveryLineOnceAcrossThreeRealRotations) {
    if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the network namespace";
    AgentWithCollector run(settings_text(""), settings_text("CollectorID 4711\n"), kPort);
    ASSERT_GT(run.inner, 0);
    serve_log_config(run, "");
    ASSERT_TRUE(run.start_collector());
    ASSERT_EQ(step(run.inner, "root", "prepare-rotation").status, 0);
    run.start_agent();
    // The file's position is taken at its end ("w 0") before the writer starts.
    ASSERT_TRUE(run.agent->wait_for_output("[/var/log/varnik-demo/set-up.log] is a symbolic link", 30s))
        << run.agent->out();
    SandboxProcess writer(beside_argv(run.inner, step_argv("root", "writer")));
    // Passes come at second 59: each rotation lies well between two of them.
    auto second = [] { return time(nullptr) % 60; };
    for (int r = 0; r < 3; ++r) {
        if (r > 0) std::this_thread::sleep_for(std::chrono::seconds(60 - second() + 20));
        while (second() < 10 || second() > 50) std::this_thread::sleep_for(500ms);
        std::this_thread::sleep_for(2s);
        const RunResult rotated = step(run.inner, "root", "rotate");
        ASSERT_EQ(rotated.status, 0) << rotated.err;
    }
    std::this_thread::sleep_for(5s);
    ASSERT_EQ(step(run.inner, "root", "stop-writer").status, 0);
    ASSERT_EQ(writer.wait_exit(10s), 0);
    std::string count_text;
    ASSERT_TRUE(run.sandbox.read_file("/tmp/writer-count", count_text));
    const int count = std::stoi(count_text);
    ASSERT_GT(count, 100);
    std::vector<std::string> expected;
    for (int i = 1; i <= count; ++i) expected.push_back("w " + std::to_string(i));
    std::vector<std::string> got;
    ASSERT_TRUE(wait_until(
        [&] {
            got = uploaded_texts(run, 1);
            return got.size() >= expected.size();
        },
        150s))
        << got.size() << " of " << count << "\n" << run.agent->out();
    std::this_thread::sleep_for(1s);
    got = uploaded_texts(run, 1);
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a.substr(2)) < std::stoi(b.substr(2));
    });
    EXPECT_EQ(sorted, expected);
    EXPECT_EQ(got, expected);  // and in the order written
}

}  // namespace
