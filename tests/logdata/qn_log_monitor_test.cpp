// The log configuration reader, the test sources and the threads that start.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "foundation/ccronexpr.h"
#include "log_test_support.h"
#include "logdata/qn_log_syslog.h"
#include "support/failing_alloc.h"

namespace {

using namespace log_test;

struct Expected {
    int id;
    int type;
    int limit;
    const char* source;
    const char* filter;
};

struct ReaderCase {
    const char* name;
    const char* json;
    std::vector<Expected> sources;
    const char* log_line;  // a line the reading logs, or nullptr
};

const ReaderCase kReaderCases[] = {
    {"one file source",
     R"([{"type": "FILE", "id": "3", "limit": "0", "source": "/var/log/app.log"}])",
     {{3, LOG_TYPE_FILE, 0, "/var/log/app.log", "."}},
     nullptr},
    {"id as a number is skipped silently",
     R"([{"type": "FILE", "id": 3, "limit": "0", "source": "/a"}, {"type": "FILE", "id": "4", "limit": "1", "source": "/b"}])",
     {{4, LOG_TYPE_FILE, 1, "/b", "."}},
     nullptr},
    {"missing member is skipped",
     R"([{"type": "FILE", "id": "3", "source": "/a"}])",
     {},
     nullptr},
    {"types in any case, unknown types are eventlog",
     R"([{"type": "qnSql", "id": "1", "limit": "5", "source": "s"}, {"type": "EVENTLOG", "id": "2", "limit": "5", "source": "e"},
        {"type": "whatever", "id": "3", "limit": "5", "source": "w"}, {"type": "syslog", "id": "4", "limit": "5", "source": "514"},
        {"type": "MRURL", "id": "5", "limit": "5", "source": "u"}, {"type": "QNEVENT", "id": "6", "limit": "5", "source": "v"}])",
     {{1, LOG_TYPE_SQL_DETAILS, 5, "s", "."},
      {2, LOG_TYPE_EVENTLOG, 5, "e", "."},
      {3, LOG_TYPE_EVENTLOG, 5, "w", "."},
      {4, LOG_TYPE_SYSLOG, 5, "514", "."},
      {5, LOG_TYPE_URL_DETAILS, 5, "u", "."},
      {6, LOG_TYPE_EVENT_DETAILS, 5, "v", "."}},
     nullptr},
    {"bad filter drops only its element",
     R"([{"type": "FILE", "id": "1", "limit": "0", "source": "/a", "filter": "("}, {"type": "FILE", "id": "2", "limit": "0", "source": "/b", "filter": "err"}])",
     {{2, LOG_TYPE_FILE, 0, "/b", "err"}},
     "invalid regular expression \"(\": "},
    {"filter too costly to compile drops only its element",
     R"([{"type": "FILE", "id": "1", "limit": "0", "source": "/a", "filter": "(a{255}){255}"}, {"type": "FILE", "id": "2", "limit": "0", "source": "/b", "filter": "err"}])",
     {{2, LOG_TYPE_FILE, 0, "/b", "err"}},
     "invalid regular expression \"(a{255}){255}\": Regular expression too big"},
    {"empty filter is no filter",
     R"([{"type": "FILE", "id": "1", "limit": "0", "source": "/a", "filter": ""}])",
     {{1, LOG_TYPE_FILE, 0, "/a", "."}},
     nullptr},
    {"members of a root object are elements",
     R"({"x": {"type": "FILE", "id": "8", "limit": "2", "source": "/x"}})",
     {{8, LOG_TYPE_FILE, 2, "/x", "."}},
     nullptr},
    {"limit that is no number is 0, empty source warned",
     R"([{"type": "FILE", "id": "9", "limit": "many", "source": ""}])",
     {{9, LOG_TYPE_FILE, 0, "", "."}},
     "WARNING: no log source file supplied"},
    {"text that is no JSON",
     R"([{"type": "FILE",)",
     {},
     "Json log config file can not be validated: log data collection is disabled"},
};

class LogConfigReader : public LogFixture {};

TEST_F(LogConfigReader, TableFromEachDocument) {
    for (const ReaderCase& c : kReaderCases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        load(c.json);
        const std::string output = log.text();
        ASSERT_EQ(sources().size(), c.sources.size());
        for (size_t i = 0; i < c.sources.size(); ++i) {
            const log_data& s = sources()[i];
            EXPECT_EQ(s.id, c.sources[i].id);
            EXPECT_EQ(s.type, c.sources[i].type);
            EXPECT_EQ(s.limit, c.sources[i].limit);
            EXPECT_STREQ(s.source, c.sources[i].source);
            EXPECT_STREQ(s.filter, c.sources[i].filter);
            EXPECT_EQ(s.has_filter, strcmp(c.sources[i].filter, ".") != 0);
        }
        if (c.log_line) {
            EXPECT_NE(output.find(c.log_line), std::string::npos) << output;
        }
        stop_log_threads();
    }
}

TEST_F(LogConfigReader, MissingAndEmptyFilesGiveNoSources) {
    LogCapture log;
    qn_log_monitor_load((dir + "/absent.conf").c_str());
    write_file(dir + "/empty.conf", "");
    qn_log_monitor_load((dir + "/empty.conf").c_str());
    const std::string output = log.text();
    EXPECT_TRUE(sources().empty());
    EXPECT_NE(output.find("No log data config file: log data collection is disabled"), std::string::npos);
    EXPECT_NE(output.find("Empty log data config file: log data collection is disabled"), std::string::npos);
}

TEST_F(LogConfigReader, TestSourcesFollowTheConfiguredOnes) {
    qn_config_update([](collect_config& c) {
        c.TestMode = true;
        c.LogURL = true;
        c.LogSQL = true;
    });
    load(R"([{"type": "FILE", "id": "1", "limit": "0", "source": "/a"}])");
    ASSERT_EQ(sources().size(), 3u);
    EXPECT_EQ(sources()[1].id, 52);
    EXPECT_EQ(sources()[1].type, LOG_TYPE_URL_DETAILS);
    EXPECT_EQ(sources()[2].id, 51);
    EXPECT_EQ(sources()[2].type, LOG_TYPE_SQL_DETAILS);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(sources()[i].limit, 90000);
        EXPECT_STREQ(sources()[i].source, "AgentTestSource");
    }
    EXPECT_EQ(qn_log_monitor().log_thread_count, 2);
    EXPECT_EQ(qn_log_monitor().log_threads.size(), 3u);

    load(R"([{"type": "QNSQL", "id": "7", "limit": "0", "source": "sql"}])");
    ASSERT_EQ(sources().size(), 2u);
    EXPECT_EQ(sources()[0].id, 7);
    EXPECT_EQ(sources()[1].id, 52);
}

// Out of memory at any allocation of a load drops what could not be kept,
// with the line that says what was lost, and never throws into the main
// thread. Once enough memory is there, the table is whole.
TEST_F(LogConfigReader, OutOfMemoryAnywhereInALoadIsLoggedAndTheLoadGoesOn) {
    qn_config_update([](collect_config& c) {
        c.TestMode = true;
        c.LogURL = true;
        c.LogSQL = true;
    });
    const std::string path = dir + "/varnik_log.conf";
    write_file(path, R"([{"type": "FILE", "id": "1", "limit": "0", "source": "/a", "filter": "err"},)"
                     R"( {"type": "SYSLOG", "id": "2", "limit": "0", "source": "5140"}])");
    const char* const kLines[] = {"Error allocating memory for log config", "Out of memory",
                                  "malloc: log data collection is disabled"};
    bool complete = false;
    for (long allowed = 0; allowed < 500 && !complete; ++allowed) {
        SCOPED_TRACE(allowed);
        LogCapture capture;
        bool escaped = false;
        long failed = 0;
        {
            varnik_test::FailingAllocations budget(allowed);
            try {
                qn_log_monitor_load(path.c_str());
            } catch (...) {
                escaped = true;
            }
            failed = budget.failed();
        }
        const std::string text = capture.text();
        EXPECT_FALSE(escaped);
        size_t said = 0;
        for (const char* line : kLines) said += text.find(std::string("[ ERR] ") + line) != std::string::npos;
        if (failed > 0) {
            EXPECT_GT(said, 0u) << text;
            continue;
        }
        complete = true;
        EXPECT_EQ(said, 0u) << text;
        std::vector<int> ids;
        for (const log_data& source : sources()) ids.push_back(source.id);
        EXPECT_EQ(ids, (std::vector<int>{1, 2, 52, 51}));
        EXPECT_EQ(qn_log_monitor().log_threads.size(), 4u);
    }
    EXPECT_TRUE(complete);
}

TEST_F(LogConfigReader, ThreadsStartedAndStoppedAreLogged) {
    g_syslog_listen_address = INADDR_LOOPBACK;
    const std::string port = std::to_string(free_udp_port());
    LogCapture log;
    start_log_threads(nullptr);  // no file: nothing to start
    const std::string config =
        R"([{"type": "FILE", "id": "1", "limit": "0", "source": ")" + dir + R"(/a.log"},)" +
        R"({"type": "FILE", "id": "2", "limit": "0", "source": ")" + dir + R"(/b.log"},)" +
        R"({"type": "SYSLOG", "id": "3", "limit": "0", "source": ")" + port + R"("},)" +
        R"({"type": "QNSQL", "id": "4", "limit": "0", "source": "sql"},)" +
        R"({"type": "EVENTLOG", "id": "5", "limit": "0", "source": "x"}])";
    write_file(dir + "/varnik_log.conf", config);
    start_log_threads((dir + "/varnik_log.conf").c_str());
    const pthread_t file_thread = qn_log_monitor().log_threads[0];
    EXPECT_NE(file_thread, 0u);
    EXPECT_EQ(qn_log_monitor().log_threads.size(), 3u);
    stop_log_threads();
    g_syslog_listen_address = INADDR_ANY;
    const std::string output = log.text();
    EXPECT_NE(output.find("LogData : No log configuration defined"), std::string::npos);
    char handle[64];
    snprintf(handle, sizeof handle, "(0x%016llX)", static_cast<unsigned long long>(file_thread));
    EXPECT_EQ(count_of(output, std::string("LogData : file monitor thread created ") + handle), 2u) << output;
    EXPECT_EQ(count_of(output, "LogData : syslog monitor thread created (0x"), 1u);
    EXPECT_EQ(count_of(output, "LogData : detail monitor thread created (0x"), 1u);
    EXPECT_EQ(count_of(output, "LogData : monitor thread stopped (0x"), 3u);
    EXPECT_EQ(count_of(output, std::string("LogData : monitor thread stopped ") + handle), 1u);
    EXPECT_TRUE(sources().empty());
    EXPECT_TRUE(qn_log_monitor().log_threads.empty());
}

TEST(LogHelpers, MinuteSchedules) {
    cron_expr* expr = nullptr;
    std::unique_ptr<char, decltype(&free)> start(qn_log_cron_interval_calc(60, &expr, 1), free);
    ASSERT_TRUE(start);
    EXPECT_STREQ(start.get(), "0 * * * * *");
    EXPECT_EQ(cron_next(expr, 1000000030), 1000000080);  // 01:47:10 is second 10 of its minute
    free(expr);
    std::unique_ptr<char, decltype(&free)> end(qn_log_cron_interval_calc(60, &expr, 0), free);
    ASSERT_TRUE(end);
    EXPECT_STREQ(end.get(), "59 * * * * *");
    EXPECT_EQ(cron_next(expr, 1000000030), 1000000079);
    free(expr);
    expr = nullptr;
    EXPECT_EQ(qn_log_cron_interval_calc(0, &expr, 1), nullptr);
    EXPECT_EQ(expr, nullptr);
    EXPECT_EQ(qn_log_cron_interval_calc(60, nullptr, 1), nullptr);
}

TEST(LogHelpers, FilterAllowsContents) {
    log_data source{};
    EXPECT_EQ(filter_allows_contents(nullptr, "x"), 0);
    EXPECT_EQ(filter_allows_contents(&source, "anything"), 1);
    ASSERT_EQ(parse_filter(&source.filter_regex, "^ERR|fatal"), 1);
    source.has_filter = 1;
    EXPECT_EQ(filter_allows_contents(&source, "ERR disk"), 1);
    EXPECT_EQ(filter_allows_contents(&source, "a fatal one"), 1);
    EXPECT_EQ(filter_allows_contents(&source, "all fine"), 0);
    release_log_filter(&source);
}

}  // namespace
