// The polling directory watcher and its notification of the log sources, on
// temporary directories.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/qn_logging.h"
#include "foundation/qn_scan_dir.h"
#include "foundation/qn_utils.h"
#include "logdata/qn_log_monitor.h"
#include "support/console_capture.h"
#include "support/failing_alloc.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Call {
    std::string kind;  // "created" or "removed"
    int source_id;
    std::string text;
    bool operator==(const Call&) const = default;
};
std::vector<Call> g_calls;

bool on_created(log_data* source, const char* name) {
    g_calls.push_back({"created", source->id, name});
    return true;
}
bool on_removed(log_data* source, const char* path) {
    g_calls.push_back({"removed", source->id, path});
    return true;
}

class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        dir = tmp.path.string();
        qn_scan_dir_reset();
        g_calls.clear();
        agent_utils::qn_os_notify_init(on_created, on_removed);
    }
    void TearDown() override {
        qn_log_monitor().log_sources.clear();
        qn_scan_dir_reset();
    }
    log_data& add_source(int id, const std::string& text) {
        log_data s{};
        s.id = id;
        s.type = LOG_TYPE_FILE;
        qn_copy_text(s.source, text.c_str());
        qn_log_monitor().log_sources.push_back(s);
        return qn_log_monitor().log_sources.back();
    }
    // Watches every source of the table, as the file thread does after its start-up scan.
    void watch_all() {
        for (log_data& s : qn_log_monitor().log_sources) s.watch_id = agent_utils::qn_os_notify_add(0, &s, 0);
    }
    void touch(const std::string& path) { std::ofstream(path) << "x\n"; }
    // Whole-second times: a change is seen when the stored second differs.
    void change_dir_time(const std::string& path) {
        static time_t next = 1000000000;
        const timespec times[2] = {{next, 0}, {next, 0}};
        next += 10;
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    std::vector<Call> poll() {
        g_calls.clear();
        agent_utils::qn_os_notify_poll(0);
        return g_calls;
    }

    varnik_test::TempDir tmp{"varnik-watch"};
    std::string dir;
};

TEST_F(Watcher, IdsStartAtOneAndRemovalNeedsLists) {
    EXPECT_EQ(qn_rm_watch(1), -1);  // nothing was ever watched
    EXPECT_EQ(qn_add_watch((dir + "/absent").c_str(), nullptr), -1);
    add_source(1, dir);
    watch_all();
    EXPECT_EQ(qn_log_monitor().log_sources[0].watch_id, 1);
    EXPECT_EQ(qn_rm_watch(77), 0);
    EXPECT_EQ(qn_rm_watch(1), 0);
    // The emptied lists serve the next watch.
    EXPECT_EQ(qn_add_watch(dir.c_str(), &qn_log_monitor().log_sources[0]), 2);
}

TEST_F(Watcher, NewMatchingFileReportedOnceWithItsBaseName) {
    add_source(5, dir + "/app*.log");
    touch(dir + "/app1.log");  // present at the watch: known, not new
    watch_all();
    touch(dir + "/app2.log");
    touch(dir + "/other.txt");
    change_dir_time(dir);
    EXPECT_EQ(poll(), (std::vector<Call>{{"created", 5, "app2.log"}}));
    EXPECT_TRUE(poll().empty());
}

TEST_F(Watcher, RemovedFileReportedOnceThenNewAgain) {
    add_source(2, dir);
    touch(dir + "/a.log");
    watch_all();
    fs::remove(dir + "/a.log");
    EXPECT_EQ(poll(), (std::vector<Call>{{"removed", 2, dir + "/a.log"}}));
    EXPECT_TRUE(poll().empty());
    touch(dir + "/a.log");
    change_dir_time(dir);
    EXPECT_EQ(poll(), (std::vector<Call>{{"created", 2, "a.log"}}));
}

TEST_F(Watcher, MatchingSubdirectoryIsListedAndScanned) {
    add_source(3, dir + "/app*");
    watch_all();
    fs::create_directory(dir + "/appdir");
    touch(dir + "/appdir/app.x");
    touch(dir + "/appdir/zzz");
    change_dir_time(dir);
    EXPECT_EQ(poll(), (std::vector<Call>{{"created", 3, "appdir"}, {"created", 3, "app.x"}}));
    fs::remove_all(dir + "/appdir");
    EXPECT_EQ(poll(), (std::vector<Call>{{"removed", 3, dir + "/appdir"}, {"removed", 3, dir + "/appdir/app.x"}}));
}

TEST_F(Watcher, RemovedWatchedDirectoryIsReported) {
    const std::string sub = dir + "/logs";
    fs::create_directory(sub);
    touch(sub + "/a.log");
    add_source(4, sub);
    watch_all();
    fs::remove_all(sub);
    EXPECT_EQ(poll(), (std::vector<Call>{{"removed", 4, sub}, {"removed", 4, sub + "/a.log"}}));
}

TEST_F(Watcher, EachSourceOnOneDirectoryLearnsItsOwnNames) {
    add_source(1, dir + "/*.log");
    add_source(2, dir + "/*");
    add_source(3, dir);  // a plain directory watches every name
    log_data& unwatched = add_source(4, dir);
    watch_all();
    unwatched.watch_id = 0;
    touch(dir + "/x.log");
    touch(dir + "/y.txt");
    change_dir_time(dir);
    std::vector<Call> calls = poll();
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
        return std::tie(a.source_id, a.text) < std::tie(b.source_id, b.text);
    });
    EXPECT_EQ(calls, (std::vector<Call>{{"created", 1, "x.log"},
                                        {"created", 2, "x.log"},
                                        {"created", 2, "y.txt"},
                                        {"created", 3, "x.log"},
                                        {"created", 3, "y.txt"}}));
}

}  // namespace

// Out of memory at any allocation of a watch or a poll loses an entry or a
// scan, logged as "malloc failed", and never leaves the watcher as an
// exception into the file thread. Once enough memory is there, the poll
// reports as it always does.
TEST_F(Watcher, OutOfMemoryAnywhereIsLoggedAndTheWatcherGoesOn) {
    const std::vector<Call> expected = {{"created", 6, "appdir"}, {"created", 6, "app.x"}, {"created", 6, "app2.log"}};
    bool complete = false;
    for (long allowed = 0; allowed < 500 && !complete; ++allowed) {
        SCOPED_TRACE(allowed);
        qn_scan_dir_reset();
        agent_utils::qn_os_notify_init(on_created, on_removed);
        qn_log_monitor().log_sources.clear();
        fs::remove_all(dir);
        fs::create_directory(dir);
        touch(dir + "/app1.log");
        add_source(6, dir + "/app*");
        g_calls.clear();
        g_calls.reserve(16);  // the test's own records need no memory in the window
        bool escaped = false;
        long failed = 0;
        // The watcher's calls alone run short of memory, each with the same budget.
        auto short_of_memory = [&](const std::function<void()>& call) {
            varnik_test::FailingAllocations budget(allowed);
            try {
                call();
            } catch (...) {
                escaped = true;
            }
            failed += budget.failed();
        };
        std::string log;
        {
            qn_init_logging(true);
            varnik_test::ConsoleCapture console;
            short_of_memory([this] { watch_all(); });
            fs::create_directory(dir + "/appdir");
            touch(dir + "/appdir/app.x");
            touch(dir + "/app2.log");
            change_dir_time(dir);
            short_of_memory([] { agent_utils::qn_os_notify_poll(0); });
            log = console.text();
            qn_init_logging(false);
        }
        EXPECT_FALSE(escaped);
        if (failed == 0) {
            complete = true;
            // A directory's names come in the order it lists them, which its file system chooses.
            auto by_name = [](std::vector<Call> calls) {
                std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.text < b.text; });
                return calls;
            };
            EXPECT_EQ(by_name(g_calls), by_name(expected));
            EXPECT_EQ(log.find("malloc failed"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("[ ERR] malloc failed"), std::string::npos) << log;
        }
    }
    EXPECT_TRUE(complete);
}
