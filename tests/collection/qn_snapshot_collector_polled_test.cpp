#include "collection/qn_snapshot_collector.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/qn_config.h"
#include "foundation/qn_json.h"
#include "polled/qn_polled_data.h"
#include "../foundation/scratch.h"
#include "support/polled_groups.h"
#include "support/read_file.h"

namespace {

// The text one report writes, compact, with numbers bare (JVL) or quoted (JSON).
template <class Write>
std::string written(bool quoted, Write write) {
    scratch::TempDir dir;
    const std::string path = dir / "out";
    {
        JsonOutfile out(qn_openJsonOutfile(path.c_str()));
        if (!out) return "<no file>";
        qn_jsonOutfilePrettyPrint(out.get(), 0);
        qn_jsonOutfileUseQuotes(out.get(), quoted ? 1 : 0);
        write(out.get());
    }
    return varnik_test::read_all(path);
}

jvl_output_t rows_with_polled_version(uint8_t version) {
    jvl_output_t jvl{};
    jvl.v[0] = 1;
    jvl.v[8] = version;
    return jvl;
}

timeval utc(int year, int month, int day, int hour, int minute, int second, long usec) {
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timeval{timegm(&fields), usec};
}

class PolledSnapshots : public ::testing::Test {
protected:
    void SetUp() override {
        pd_results_cleanup();
        varnik_test::clear_polled_groups();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(PolledSnapshots, ScriptResultBecomesRowWithUtcCollectTime) {
    pd_results_t result;
    result.name = "check \"disk\"";
    result.output = "93%";
    result.status = -2;
    result.groupid = 12;
    result.start_time = utc(2024, 2, 29, 23, 59, 58, 123);
    std::vector<PolledDataSnapshot> polled;
    _snapshot_add_polled_data(polled, &result);
    ASSERT_EQ(polled.size(), 1U);
    EXPECT_EQ(polled[0].collect_time, "2024:02:29:23:59:58:000123");

    struct Case {
        uint8_t version;
        const char* row;
    };
    const Case cases[] = {
        {1, R"([1,"check \"disk\"","93%",-2,"2024:02:29:23:59:58:000123",12])"},
        {0, R"([0,"check \"disk\"","93%",-2,"2024:02:29:23:59:58:000123"])"},
    };
    for (const Case& c : cases) {
        const jvl_output_t jvl = rows_with_polled_version(c.version);
        EXPECT_EQ(written(false, [&](_jsonOutFile* out) { polled[0].report(out, eJVL, jvl); }), c.row);
    }
    EXPECT_EQ(written(true, [&](_jsonOutFile* out) { polled[0].report(out, eJSON, jvl_output_t{}); }),
              R"({"name" : "check \"disk\"","value" : "93%","ec" : "-2",)"
              R"("collect_time" : "2024:02:29:23:59:58:000123","groupid" : "12"})");
}

TEST_F(PolledSnapshots, ChainOfScriptsAndJmxSplitsByKindAndEmptiesTheStore) {
    const timeval sample{1700000000, 999999};
    ASSERT_EQ(pd_results_process("first", 0, "a", 0, &sample, 0, nullptr, false), 1);
    ASSERT_EQ(pd_results_process("heap", 0, "512", -1, &sample, 4711, nullptr, true), 1);
    ASSERT_EQ(pd_results_process("second", 0, "b", 1, &sample, 0, nullptr, false), 1);

    {
        std::vector<PolledDataSnapshot> polled;
        std::vector<JmxSnapshot> jmx;
        qn_pd_and_jmx_collect(polled, jmx);
        ASSERT_EQ(polled.size(), 2U);
        ASSERT_EQ(jmx.size(), 1U);
        EXPECT_NE(polled[0].name, polled[1].name);
        EXPECT_EQ(jmx[0].vm_name, "") << "a result without a VM name";
        EXPECT_EQ(jmx[0].time, 1700000000999U);
        EXPECT_EQ(jmx[0].errorCode, 18446744073709551615U);
        EXPECT_EQ(written(false, [&](_jsonOutFile* out) { jmx[0].report(out, jvl_output_t{}); }),
                  R"([0,"heap",0,4711,"",1700000000999,18446744073709551615,"512"])");
    }
    std::vector<PolledDataSnapshot> polled;
    std::vector<JmxSnapshot> jmx;
    qn_pd_and_jmx_collect(polled, jmx);
    EXPECT_TRUE(polled.empty() && jmx.empty()) << "the taken results left the store";
}

}  // namespace
