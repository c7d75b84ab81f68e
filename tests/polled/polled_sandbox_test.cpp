// Polled data end to end: the whole agent in the sandbox runs the local
// collector's sample commands (through su, as root) and uploads their results
// in the polled_data part of its JVL data directories; SIGUSR2 after a change
// of the test configuration switches to that file's commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "local_collector.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"
#include "support/sandbox_namespaces.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;

namespace {

std::string settings_text(const std::string& extra) {
    return "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
           "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\nDataKeep 0\n"
           "CollectPeriod 20\n" +
           extra;
}

struct Row {
    std::string name, value, collect_time;
    int ec = -1;
    uint64_t groupid = 0;
    unsigned upload = 0;  // seq of the upload that carried it
};

std::string text_of(const JsonNode* n) { return n && n->tag == JSON_STRING ? n->string_ : ""; }
double number_of(const JsonNode* n) { return n && n->tag == JSON_NUMBER ? n->number_ : -1; }

// Every polled_data row the collector has received so far.
std::vector<Row> polled_rows(const LocalCollector& collector) {
    std::vector<Row> rows;
    for (const RecordedRequest& r : collector.requests()) {
        const FormPart* part = r.part("polled_data");
        if (r.endpoint != Endpoint::Upload || !part) continue;
        std::unique_ptr<JsonNode, JsonNodeDeleter> tree(qn_json_decode(part->content.c_str()));
        for (const JsonNode* row = tree ? qn_json_first_child(tree.get()) : nullptr; row; row = row->next) {
            std::vector<const JsonNode*> v;
            for (const JsonNode* c = qn_json_first_child(row); c; c = c->next) v.push_back(c);
            if (v.size() < 6) continue;
            rows.push_back({text_of(v[1]), text_of(v[2]), text_of(v[4]), static_cast<int>(number_of(v[3])),
                            static_cast<uint64_t>(number_of(v[5])), r.seq});
        }
    }
    return rows;
}

const Row* first_named(const std::vector<Row>& rows, const std::string& name) {
    for (const Row& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}

class PolledSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the network namespace and su";
        run = std::make_unique<AgentWithCollector>(
            settings_text(""), "CollectorID 4711\n" + settings_text("JVLDataFormat {\"PolledDataSnapshot\":1}\n"));
        ASSERT_GT(run->inner, 0);
        ASSERT_TRUE(run->start_collector());
        run->start_agent();
        ASSERT_TRUE(run->agent->wait_for_output("Starting varnikd loop", 20s)) << run->agent->out();
    }

    // Waits until every name has a row; the rows seen by then.
    std::vector<Row> wait_rows(const std::set<std::string>& names, std::chrono::milliseconds timeout) {
        std::vector<Row> rows;
        wait_until([&] {
            rows = polled_rows(*run->collector);
            for (const std::string& n : names)
                if (!first_named(rows, n)) return false;
            return true;
        }, timeout);
        return rows;
    }

    std::unique_ptr<AgentWithCollector> run;
};

TEST_F(PolledSandbox, SampleCommandsReachTheUploadsThenSigusr2SwitchesToTheTestConfiguration) {
    const std::vector<Row> rows =
        wait_rows({"shell_lines", "cron_seconds", "pair_first", "pair_second", "fetched"}, 90s);
    const Row* lines = first_named(rows, "shell_lines");
    ASSERT_NE(lines, nullptr) << run->agent->out();
    EXPECT_EQ(lines->value, "lines from a file\nline 1\nline 2\nline 3\n");
    EXPECT_EQ(lines->ec, 0);

    const Row* first = first_named(rows, "pair_first");
    const Row* second = first_named(rows, "pair_second");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->upload, second->upload);  // a group arrives together
    EXPECT_EQ(first->groupid, 1u);
    EXPECT_EQ(first->value, "first\n");
    EXPECT_EQ(second->value, "second\n");

    ASSERT_NE(first_named(rows, "fetched"), nullptr);
    EXPECT_EQ(first_named(rows, "fetched")->value, "fetched from the collector\nLinux\n");

    for (const Row& r : rows) {
        EXPECT_NE(r.name, "disabled");
        if (r.name != "cron_seconds") continue;
        // "YYYY:MM:DD:hh:mm:ss:uuuuuu": started at second 0, 15, 30 or 45, a tick late at most
        const int second = std::stoi(r.collect_time.substr(17, 2));
        EXPECT_LE(second % 15, 2) << r.collect_time;
        EXPECT_EQ(r.value.rfind("second=", 0), 0u) << r.value;
    }

    const std::string pd_file = "/etc/varnik/test_polled.json";
    const std::string doc = R"({"commands": [{"name": "from_test_config", "interval": "5", "username": "default", "script": "echo switched"}]})";
    const std::string conf = R"({"config": [{"polled_data_config": ")" + pd_file + R"("}]})";
    RunResult wrote = run_program_beside(run->inner, {"/bin/sh", "-c", "printf '%s' \"$1\" > " + pd_file +
                                                                          " && printf '%s' \"$2\" > /etc/varnik/varnik_test.conf",
                                                      "write", doc, conf});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    ASSERT_EQ(kill(run->agent_pid(), SIGUSR2), 0);
    const std::vector<Row> after = wait_rows({"from_test_config"}, 60s);
    ASSERT_NE(first_named(after, "from_test_config"), nullptr) << run->agent->out();
    EXPECT_EQ(first_named(after, "from_test_config")->value, "switched\n");
}

}  // namespace
