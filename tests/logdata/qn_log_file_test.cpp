// The log file tailer on temporary directories: one pass is run directly, so
// no test waits for second 59; rotation through mv, gzip and the real logrotate.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "support/rerun_self.h"
#include "log_test_support.h"
#include "logdata/qn_log_file.h"
#include "support/child_wait.h"

namespace {

using namespace log_test;

int run(const std::vector<std::string>& argv) {
    std::string command;
    for (const std::string& a : argv) command += "'" + a + "' ";
    return system((command + ">/dev/null 2>&1").c_str());
}

class Tailer : public LogFixture {
protected:
    void TearDown() override {
        if (set_up_) qn_log_file_teardown();
        LogFixture::TearDown();
    }
    void start(const std::string& json) {
        load(json);
        qn_log_file_setup();
        set_up_ = true;
    }
    std::string file_source(int id, const std::string& path, int limit = 0, const std::string& filter = "") {
        std::string s = R"({"type": "FILE", "id": ")" + std::to_string(id) + R"(", "limit": ")" +
                        std::to_string(limit) + R"(", "source": ")" + path + "\"";
        if (!filter.empty()) s += R"(, "filter": ")" + filter + "\"";
        return s + "}";
    }
    // One pass; the events of its one upload file by source id.
    UploadDoc pass(int* full_out = nullptr) {
        int full = 0;
        qn_log_file_pass(&full);
        if (full_out) *full_out = full;
        auto docs = take_uploads(data_dir);
        EXPECT_EQ(docs.size(), 1u);
        return docs.empty() ? UploadDoc{} : docs[0];
    }
    std::vector<std::string> pass_texts(int id) { return texts(pass().events[id]); }
    // Directory times are whole seconds: move them on so the watcher sees the change now.
    void change_dir_time(const std::string& path) {
        static time_t next = 1000000000;
        const timespec times[2] = {{next, 0}, {next, 0}};
        next += 10;
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

private:
    bool set_up_ = false;
};

TEST_F(Tailer, ReadsOnlyLinesAppendedAfterStart) {
    const std::string log = dir + "/app.log";
    write_file(log, lines(1, 10));
    start("[" + file_source(1, log) + "]");
    EXPECT_TRUE(pass_texts(1).empty());
    write_file(log, "line 11\n\nline 12\n", true);  // an empty line is no event
    UploadDoc doc = pass();
    ASSERT_EQ(texts(doc.events[1]), numbered(11, 12));
    EXPECT_EQ(doc.events[1][0].name, log);
    EXPECT_EQ(sources()[0].line_no, 3u);
    EXPECT_TRUE(pass_texts(1).empty());
}

TEST_F(Tailer, NewFileInDirectoryReadFromItsStartExcludedNamesNot) {
    write_file(dir + "/old.log", lines(1, 3, "old "));
    const std::string logs = dir;
    start("[" + file_source(2, logs) + "]");
    EXPECT_TRUE(pass_texts(2).empty());
    write_file(dir + "/app.log", lines(1, 2, "app "));
    for (const char* excluded : {"app.log.2", "app-20240101.log", "old.gz.1", ".hidden"})
        write_file(dir + "/" + excluded, "not followed\n");
    change_dir_time(dir);
    EXPECT_EQ(pass_texts(2), numbered(1, 2, "app "));
    write_file(dir + "/old.log", "old 4\n", true);
    EXPECT_EQ(pass_texts(2), numbered(4, 4, "old "));
}

TEST_F(Tailer, PatternSourceFollowsMatchingNamesAndSharesItsLimit) {
    for (const char* name : {"app1.log", "app2.log", "other.log"}) write_file(dir + "/" + name, "");
    start("[" + file_source(3, dir + "/app*.log", 3) + "]");
    ASSERT_EQ(sources()[0].watch_id, 1);
    for (const char* name : {"app1.log", "app2.log", "other.log"}) write_file(dir + "/" + name, lines(1, 2), true);
    UploadDoc doc = pass();
    // Both files of the source fill one element: its limit of 3 holds for them together.
    ASSERT_EQ(doc.events[3].size(), 3u);
    EXPECT_EQ(doc.event_limit_logs, std::vector<int>{3});
    for (const Event& e : doc.events[3]) EXPECT_NE(e.name, dir + "/other.log");
    EXPECT_EQ(pass().events[3].size(), 1u);
}

TEST_F(Tailer, MovedAwayFileFinishedFromTheCopyWithItsInode) {
    const std::string log = dir + "/app.log";
    write_file(log, lines(1, 3));
    write_file(log + ".0", lines(1, 9, "stale "));  // an older copy with a smaller name
    start("[" + file_source(1, log) + "]");
    write_file(log, lines(4, 5), true);
    fs::rename(log, log + ".1");
    write_file(log, lines(6, 7));
    EXPECT_EQ(pass_texts(1), numbered(4, 7));
}

TEST_F(Tailer, TruncatedFileTakesTheSmallestCopyThenItsStart) {
    const std::string log = dir + "/app.log";
    write_file(log, lines(1, 3));
    start("[" + file_source(1, log) + "]");
    write_file(log, lines(4, 5), true);
    fs::copy_file(log, log + ".0");
    fs::copy_file(log, log + ".1");
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    write_file(log, "line 6\n", true);
    EXPECT_EQ(pass_texts(1), numbered(4, 6));
}

// Its "Can't seek" line is throttled for an hour: it runs in a fresh process,
// so that an earlier test's line cannot hide it.
class DISABLED_TailerChild : public Tailer {};

TEST(TailerInAFreshProcess, GzipCopyReadThroughTheDecompressorFromItsPosition) {
    EXPECT_EQ(varnik_test::rerun_disabled_test("DISABLED_TailerChild.GzipCopyReadThroughTheDecompressorFromItsPosition"), 0);
}

TEST_F(DISABLED_TailerChild, GzipCopyReadThroughTheDecompressorFromItsPosition) {
    const std::string log = dir + "/app.log";
    write_file(log, lines(1, 3));
    start("[" + file_source(1, log) + "]");
    write_file(log, lines(4, 5), true);
    EXPECT_EQ(pass_texts(1), numbered(4, 5));
    write_file(log, lines(6, 8), true);
    fs::rename(log, log + ".1");
    ASSERT_EQ(run({"gzip", log + ".1"}), 0);
    write_file(log, "line 9\n");
    LogCapture capture;
    EXPECT_EQ(pass_texts(1), numbered(6, 9));
    EXPECT_NE(capture.text().find("**** Can't seek!"), std::string::npos);
}

struct RotateCase {
    const char* name;
    const char* options;
    std::vector<std::string> older_copies;  // dated copies from earlier days
};

TEST_F(Tailer, RealLogrotateLosesNoLine) {
    const RotateCase cases[] = {
        {"dateext, moved away", "dateext\n", {"app.log-20200101"}},
        {"dateext, compressed", "dateext\ncompress\n", {}},
        {"copytruncate, dateext, compressed", "copytruncate\ndateext\ncompress\n", {}},
        {"copytruncate", "copytruncate\n", {}},
    };
    int round = 0;
    for (const RotateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir + "/r" + std::to_string(++round);
        fs::create_directories(sub);
        const std::string log = sub + "/app.log";
        write_file(log, lines(1, 3));
        for (const std::string& older : c.older_copies) write_file(sub + "/" + older, lines(1, 5, "stale "));
        const std::string conf = sub + "/rotate.conf";
        write_file(conf, log + " {\n" + c.options + "rotate 5\nmissingok\n}\n");
        chmod(conf.c_str(), 0644);
        start("[" + file_source(1, log) + "]");
        write_file(log, lines(4, 6), true);
        ASSERT_EQ(run({"logrotate", "-f", "-s", sub + "/state", conf}), 0);
        write_file(log, lines(7, 8), true);
        EXPECT_EQ(pass_texts(1), numbered(4, 8));
        write_file(log, "line 9\n", true);
        EXPECT_EQ(pass_texts(1), numbered(9, 9));
        qn_log_file_teardown();
        stop_log_threads();
    }
}

TEST_F(Tailer, TinyFileNeverRead) {
    const std::string log = dir + "/tiny.log";
    start("[" + file_source(1, log) + "]");  // not there yet
    write_file(log, "a\n");
    EXPECT_TRUE(pass_texts(1).empty());
    EXPECT_EQ(sources()[0].read_offset, 0);
}

TEST_F(Tailer, EventLimitLeavesTheRestForTheNextPass) {
    const std::string log = dir + "/app.log";
    write_file(log, "");
    start("[" + file_source(1, log, 5) + "]");
    write_file(log, lines(1, 8), true);
    int full = 0;
    UploadDoc doc = pass(&full);
    EXPECT_EQ(texts(doc.events[1]), numbered(1, 5));
    EXPECT_EQ(doc.event_limit_logs, std::vector<int>{1});
    EXPECT_EQ(full, 1);
    EXPECT_EQ(pass_texts(1), numbered(6, 8));
}

TEST_F(Tailer, KeepingCurrentSkipsWhatDidNotFit) {
    qn_config_update([](collect_config& c) { c.KeepLogFilesCurrent = true; });
    const std::string log = dir + "/app.log";
    write_file(log, "");
    start("[" + file_source(1, log, 5) + "]");
    write_file(log, lines(1, 8), true);
    EXPECT_EQ(pass_texts(1), numbered(1, 5));
    EXPECT_TRUE(pass_texts(1).empty());
    EXPECT_EQ(sources()[0].line_no, 9u);
}

TEST_F(Tailer, FilterKeepsMatchingLinesAndPositionsMoveOn) {
    const std::string log = dir + "/app.log";
    write_file(log, "");
    start("[" + file_source(1, log, 0, "^ERR") + "]");
    write_file(log, "ERR one\ninfo two\nERR three\n", true);
    EXPECT_EQ(pass_texts(1), (std::vector<std::string>{"ERR one", "ERR three"}));
    EXPECT_EQ(sources()[0].line_no, 4u);
}

TEST_F(Tailer, StreamLogsStartsTheNextPassAtOnce) {
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream);
        qn_config_update([&](collect_config& c) { c.StreamLogs = stream; });
        g_log_schedule_override = "* * * * * *";
        const std::string log = dir + "/app.log";
        write_file(log, "");
        write_file(dir + "/varnik_log.conf", "[" + file_source(1, log, 1) + "]");
        start_log_threads((dir + "/varnik_log.conf").c_str());
        // The thread takes its positions before its first pass: append after that.
        bool first_pass = false;
        for (int i = 0; i < 600 && !first_pass; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            first_pass = !take_uploads(data_dir).empty();
        }
        ASSERT_TRUE(first_pass);
        write_file(log, lines(1, 4), true);
        // Wait for every line, each in a file of its own.
        std::vector<UploadDoc> docs;
        size_t events = 0;
        for (int i = 0; i < 600 && events < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (UploadDoc& d : take_uploads(data_dir)) {
                events += d.events[1].size();
                if (!d.events[1].empty()) docs.push_back(d);
            }
        }
        stop_log_threads();
        take_uploads(data_dir);
        ASSERT_EQ(events, 4u);
        // Passes on the schedule are a second apart; passes after a full file follow at once.
        std::set<std::string> seconds;
        for (const UploadDoc& d : docs) seconds.insert(d.path.substr(0, d.path.find("-US")));
        if (stream)
            EXPECT_LT(seconds.size(), docs.size());
        else
            EXPECT_EQ(seconds.size(), docs.size());
        fs::remove(log);
    }
}

}  // namespace
