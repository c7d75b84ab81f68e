// The whole agent in the sandbox with the local collector and its sample log
// configuration: a line appended to the file source and a datagram from logger
// reach the collector in log upload files. Waits for one real minute boundary.

#include <gtest/gtest.h>

#include <string>

#include "foundation/json.h"
#include "local_collector.h"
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
