// The log file tailer on temporary directories: one pass is run directly, so
// no test waits for second 59; rotation through mv, gzip and the real logrotate.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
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

// ---- rotation by the real logrotate ----

constexpr const char* kDatedWithSeconds = "dateext\ndateformat -%Y%m%d-%s\n";

struct RotateCase {
    const char* name;
    std::string options;
    std::vector<std::string> older_copies;  // beside the file from earlier rotations; ".gz" ones compressed
    int rotations;
    bool older_touched = false;  // the older copies look newer than anything: only their contents tell
    bool quiet_after = false;    // nothing written between the rotation and the next pass
    bool whole_directory = false;  // the source is the file's directory, whose watcher sees the file go
};

const RotateCase kRotateCases[] = {
    {"create", "create\n", {}, 3},
    {"create, older numbered copies", "create\n", {"app.log.1", "app.log.2.gz"}, 3},
    {"nocreate, the next pass before the next line", "nocreate\n", {"app.log.1"}, 3, false, true},
    {"nocreate, a directory source, the next pass before the next line", "nocreate\n", {"app.log.1"}, 3, false, true,
     true},
    {"create, a directory source", "create\n", {"app.log.1"}, 3, false, false, true},
    {"compress", "compress\n", {"app.log.1.gz", "app.log.2.gz"}, 3},
    {"compress, older copies touched", "compress\n", {"app.log.1.gz", "app.log.2.gz"}, 3, true},
    {"delaycompress", "compress\ndelaycompress\n", {"app.log.1", "app.log.2.gz"}, 3},
    {"dateext", "dateext\n", {"app.log-20200101.gz", "app.log-20200102"}, 1},
    {"dateext, compress", "dateext\ncompress\n", {"app.log-20200101.gz"}, 1},
    {"dateext with seconds", kDatedWithSeconds, {}, 3},
    {"dateext with seconds, compress, older copies", std::string(kDatedWithSeconds) + "compress\n",
     {"app.log-20200101-1577836800.gz", "app.log-20200102-1577923200.gz", "app.log-20200103-1578009600"}, 3},
    {"dateext with seconds, delaycompress, older copies touched",
     std::string(kDatedWithSeconds) + "compress\ndelaycompress\n",
     {"app.log-20200101-1577836800.gz", "app.log-20200102-1577923200"}, 3, true},
    {"copytruncate", "copytruncate\n", {}, 3},
    {"copytruncate, older copies", "copytruncate\n", {"app.log.1", "app.log.2"}, 3},
    {"copytruncate, dateext with seconds, compress", std::string("copytruncate\n") + kDatedWithSeconds + "compress\n",
     {"app.log-20200101-1577836800.gz", "app.log-20200102-1577923200.gz"}, 3},
};

// A log file rotated by the real logrotate, with the lines written to it as
// the reference of what must arrive. The file and its copies stand alone in
// their directory; logrotate's configuration and state lie beside it.
class RotatedLog {
public:
    RotatedLog(const std::string& dir, const std::string& options)
        : dir_(dir), log_dir_(dir + "/log"), log_(log_dir_ + "/app.log") {
        fs::create_directories(log_dir_);
        write_file(conf(), log_ + " {\n" + options + "rotate 9\nmissingok\n}\n");
        chmod(conf().c_str(), 0644);
    }
    const std::string& path() const { return log_; }
    const std::string& log_dir() const { return log_dir_; }
    // Older copies hold many more bytes than any saved position, so that
    // reading one from that position would give lines.
    void add_older_copy(const std::string& name, bool touched) {
        const std::string path = log_dir_ + "/" + name;
        const bool gz = name.size() > 3 && name.substr(name.size() - 3) == ".gz";
        write_file(gz ? path.substr(0, path.size() - 3) : path, lines(1, 400, "stale " + name + " "));
        if (gz) {
            ASSERT_EQ(run({"gzip", path.substr(0, path.size() - 3)}), 0);
        }
        const time_t when = touched ? time(nullptr) + 3600 : time(nullptr) - 86400 * 30;
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    void append(int count) {
        write_file(log_, lines(next_, next_ + count - 1), true);
        for (int i = 0; i < count; ++i) written.push_back("line " + std::to_string(next_++));
    }
    // Copies named by the second need a new second for each rotation.
    void rotate() {
        while (time(nullptr) == last_rotation_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        last_rotation_ = time(nullptr);
        ASSERT_EQ(run({"logrotate", "-f", "-s", dir_ + "/state", conf()}), 0);
    }
    std::vector<std::string> written;

private:
    std::string conf() const { return dir_ + "/rotate.conf"; }
    std::string dir_, log_dir_, log_;
    int next_ = 1;
    time_t last_rotation_ = 0;
};

TEST_F(Tailer, RealLogrotateDeliversEveryLineOnce) {
    int round = 0;
    for (const RotateCase& c : kRotateCases) {
        SCOPED_TRACE(c.name);
        RotatedLog log(dir + "/r" + std::to_string(++round), c.options);
        for (const std::string& older : c.older_copies) log.add_older_copy(older, c.older_touched);
        log.append(3);
        start("[" + file_source(1, c.whole_directory ? log.log_dir() : log.path()) + "]");
        log.written.clear();  // there at start: never read
        std::vector<std::string> got;
        // Every line written before a pass comes with that pass.
        auto take = [&] {
            for (const std::string& t : pass_texts(1)) got.push_back(t);
            EXPECT_EQ(got, log.written);
        };
        // The watcher of a directory sees names come by its times, which are whole seconds.
        auto names_changed = [&] {
            if (c.whole_directory) change_dir_time(log.log_dir());
        };
        for (int r = 0; r < c.rotations; ++r) {
            log.append(4);
            take();
            log.append(5 + r);  // written after the pass, before the rotation
            log.rotate();
            names_changed();
            if (c.quiet_after) take();
            log.append(30);  // after it: more than was there, so a truncated file outgrows its old position
            names_changed();
            take();
        }
        log.append(2);
        take();
        take();
        EXPECT_EQ(got, log.written);
        qn_log_file_teardown();
        stop_log_threads();
    }
}

// The rotated copy's reading stops (source limit, upload size): the rest of
// it comes in the next passes, before the new file. In the last row the
// pending copy is compressed by a second rotation before it is finished.
struct StopCase {
    const char* name;
    const char* options;
    int limit;
    int max_upload;
    bool rotate_again;
};

const StopCase kStopCases[] = {
    {"limit, renamed copy", "create\n", 4, 1 << 20, false},
    {"limit, compressed copy", "compress\n", 4, 1 << 20, false},
    {"limit, copytruncate", "copytruncate\n", 4, 1 << 20, false},
    {"upload size, dated compressed copy", "dateext\ncompress\n", 0, 700, false},
    {"upload size, copy compressed meanwhile", "compress\ndelaycompress\n", 0, 700, true},
};

TEST_F(Tailer, RotatedCopyFinishedInLaterPassesBeforeTheNewFile) {
    int round = 0;
    for (const StopCase& c : kStopCases) {
        SCOPED_TRACE(c.name);
        qn_config_update([&](collect_config& cfg) { cfg.MaxUploadSize = c.max_upload; });
        RotatedLog log(dir + "/s" + std::to_string(++round), c.options);
        log.add_older_copy("app.log.1.gz", false);
        log.append(3);
        start("[" + file_source(1, log.path(), c.limit) + "]");
        log.written.clear();
        log.append(17);
        log.rotate();
        log.append(5);
        std::vector<std::string> got;
        int passes = 0, with_events = 0;
        for (size_t before = SIZE_MAX; passes < 40 && got.size() != before; ++passes) {
            before = got.size();
            for (const std::string& t : pass_texts(1)) got.push_back(t);
            if (got.size() > before) ++with_events;
            if (passes == 0) {
                // Only part of the copy fitted.
                EXPECT_LT(got.size(), 17u);
                EXPECT_FALSE(got.empty());
                if (c.rotate_again) {
                    log.rotate();
                    log.append(3);
                }
            }
        }
        EXPECT_EQ(got, log.written);
        EXPECT_GT(with_events, 2);
        qn_log_file_teardown();
        stop_log_threads();
    }
}

// ---- every source gets its turn ----

struct TurnCase {
    const char* name;
    bool one_directory;  // both files in one directory source, else two file sources
};

TEST_F(Tailer, FileThatFillsEveryUploadFileLeavesOthersTheirTurn) {
    for (const TurnCase& c : {TurnCase{"two file sources", false}, TurnCase{"one directory source", true}}) {
        SCOPED_TRACE(c.name);
        qn_config_update([](collect_config& cfg) { cfg.MaxUploadSize = 1000; });
        const std::string sub = dir + (c.one_directory ? "/one" : "/two");
        fs::create_directories(sub);
        // Children are followed newest first: "b.log" comes before "a.log".
        const std::string big = sub + "/b.log", small = sub + "/a.log";
        write_file(big, "");
        write_file(small, "");
        start(c.one_directory ? "[" + file_source(1, sub) + "]"
                              : "[" + file_source(1, big) + "," + file_source(2, small) + "]");
        write_file(big, lines(1, 150, "big "), true);
        std::vector<std::string> big_got, small_got;
        int passes = 0;
        for (; passes < 100 && big_got.size() < 150; ++passes) {
            write_file(small, "small " + std::to_string(passes + 1) + "\n", true);
            UploadDoc doc = pass();
            for (int id : {1, 2})
                for (const Event& e : doc.events[id]) (e.name == big ? big_got : small_got).push_back(e.text);
            // From the second pass on the small file is never behind.
            if (passes > 0) {
                EXPECT_EQ(small_got, numbered(1, passes + 1, "small ")) << "pass " << passes + 1;
            }
        }
        EXPECT_GT(passes, 5);
        EXPECT_EQ(big_got, numbered(1, 150, "big "));
        qn_log_file_teardown();
        stop_log_threads();
    }
}

// ---- links ----

// Lines appended to a file that root alone may read must arrive only where
// the link to it is one that root made.
struct LinkCase {
    const char* name;
    mode_t dir_mode;
    bool pattern_source;  // a member of "<dir>/*.log", else a file source named by its path
    const char* kind;     // "symlink", "hardlink", "foreign hardlink" (owned by uid 65534), "copy symlink"
    bool read;
};

const LinkCase kLinkCases[] = {
    {"member symlink", 0755, true, "symlink", false},
    {"named symlink, directory of root", 0755, false, "symlink", true},
    {"named symlink, directory others write", 0777, false, "symlink", false},
    {"named symlink, sticky directory", 01777, false, "symlink", false},
    {"named symlink, directory its group writes", 0775, false, "symlink", false},
    {"hard link, directory of root", 0755, true, "hardlink", true},
    {"hard link, directory others write", 01777, true, "hardlink", false},
    {"hard link of another owner", 0755, false, "foreign hardlink", false},
    {"rotated copy that is a symlink", 0777, false, "copy symlink", false},
};

TEST_F(Tailer, LinksFollowedOnlyWhereNoOtherUserCouldMakeThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    int round = 0;
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir + "/l" + std::to_string(++round), secret_dir = sub + "-secret";
        fs::create_directories(sub);
        fs::create_directories(secret_dir);
        ASSERT_EQ(chmod(sub.c_str(), c.dir_mode), 0);
        const std::string secret = secret_dir + "/secret", log = sub + "/x.log";
        write_file(secret, "");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        const std::string kind = c.kind;
        if (kind == "symlink") {
            ASSERT_EQ(symlink(secret.c_str(), log.c_str()), 0);
        }
        if (kind == "hardlink" || kind == "foreign hardlink") {
            ASSERT_EQ(link(secret.c_str(), log.c_str()), 0);
        }
        if (kind == "foreign hardlink") {
            ASSERT_EQ(chown(secret.c_str(), 65534, 65534), 0);
        }
        if (kind == "copy symlink") write_file(log, lines(1, 2, "own "));
        LogCapture capture;
        start("[" + file_source(1, c.pattern_source ? sub + "/*.log" : log) + "]");
        write_file(secret, lines(1, 40, "secret "), true);
        if (kind == "copy symlink") {
            // The file is replaced, and a link to the secret waits where its copy would be.
            write_file(log, lines(3, 4, "own "), true);
            fs::remove(log);
            ASSERT_EQ(symlink(secret.c_str(), (log + ".0").c_str()), 0);
            write_file(log, "own 5\n");
        }
        std::vector<std::string> got = pass_texts(1);
        for (const std::string& t : pass_texts(1)) got.push_back(t);
        std::vector<std::string> expected = c.read ? numbered(1, 40, "secret ") : std::vector<std::string>{};
        if (kind == "copy symlink") expected = {"own 5"};
        EXPECT_EQ(got, expected);
        if (!c.read && kind != "copy symlink") {
            EXPECT_EQ(count_of(capture.text(), "LogData : [" + log + "]"), 1u) << capture.text();
        }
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
