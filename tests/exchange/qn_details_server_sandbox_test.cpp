// The whole agent in the sandbox with the local collector's sample log
// configuration, whose SQL source reads ring 'T': an event record that the
// record writer appends there reaches the collector as an event line.
// Waits for the details thread's first 60 s window to end.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "local_collector.h"
#include "recwriter.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"
#include "support/sandbox_namespaces.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 8443;
constexpr int kSqlSource = 4;  // the sample configuration's QNSQL source

std::string settings_text(const std::string& id_line) {
    return id_line + "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
                     "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\n"
                     "CollectPeriod 300\nDataKeep 0\nLogSQL true\n";
}

std::vector<uint8_t> select_event() {
    std::vector<uint8_t> p(0x90, 0);
    recwriter::wr32(&p[0], 11);
    recwriter::wr32(&p[4], 12);
    p[8] = 3;  // Data
    p[9] = 1;  // PostgreSQL
    recwriter::wr32(&p[0x0C], 13);
    recwriter::wr64(&p[0x10], 1700000000);
    recwriter::wr64(&p[0x18], 5);
    const uint8_t local[] = {127, 0, 0, 1};
    recwriter::wr16(&p[0x20], 2);
    recwriter::wr16(&p[0x22], 5432);
    memcpy(&p[0x24], local, 4);
    const std::string text = "select \"name\" from t";
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

// The texts of the SQL source's events in the uploaded log files so far.
std::vector<std::string> sql_events(const LocalCollector& collector) {
    std::vector<std::string> out;
    for (const RecordedRequest& r : collector.requests()) {
        if (r.endpoint != Endpoint::LogUpload || !r.part("logdata")) continue;
        JsonTree root(qn_json_decode(r.part("logdata")->content.c_str()));
        JsonNode* messages = root ? qn_json_find_member(root.get(), "Messages") : nullptr;
        for (JsonNode* element = messages ? messages->head : nullptr; element; element = element->next) {
            if (std::stoi(qn_json_find_member(element, "Log")->string_) != kSqlSource) continue;
            for (JsonNode* e = qn_json_find_member(element, "Events")->head; e; e = e->next)
                out.push_back(qn_json_find_element(e, 0)->string_);
        }
    }
    return out;
}

TEST(DetailsSandbox, AnSqlEventInRingTReachesTheCollector) {
    if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the network namespace";
    AgentWithCollector run(settings_text(""), settings_text("CollectorID 4711\n"), kPort);
    ASSERT_GT(run.inner, 0);
    ASSERT_TRUE(run.start_collector());
    run.start_agent();
    ASSERT_TRUE(run.agent->wait_for_output("LogData : detail monitor thread created", 30s)) << run.agent->out();

    bool appended = false;
    EXPECT_TRUE(in_namespace_of(run.inner, CLONE_NEWIPC, [&] {
        recwriter::Segment ring;
        if (!recwriter::open_segment('T', recwriter::RING_SIZE, false, &ring)) return;
        appended = recwriter::ring_event(ring, 4, static_cast<uint32_t>(run.inner), select_event());
        recwriter::detach(&ring);
    }));
    ASSERT_TRUE(appended) << "ring 'T' is made when LogSQL is on";

    std::vector<std::string> events;
    EXPECT_TRUE(wait_until([&] { return !(events = sql_events(*run.collector)).empty(); }, 100s)) << run.agent->out();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "[\"Data\", \"0\", \"PostgreSQL\", 1700000000.000005, 11, 12, 13, \"127.0.0.1:5432\", "
                         "\":0\", \"select \\\"name\\\" from t\"]");
}

}  // namespace
