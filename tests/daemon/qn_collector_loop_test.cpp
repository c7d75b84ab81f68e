#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/qn_collector.h"
#include "daemon/qn_collector_api.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_path_utils.h"
#include "platform_link_support.h"

using namespace local_collector;
using namespace platform_link_test;

namespace {

fs::path data_dir() { return shared_data_dir(); }

void allocate(const fs::path& path, off_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fallocate(fd, 0, bytes), 0);
    close(fd);
}

class CollectorLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        collector = new LocalCollector();
        ASSERT_TRUE(collector->start());
    }
    static void TearDownTestSuite() {
        delete collector;
        collector = nullptr;
    }
    void SetUp() override {
        empty_dir(data_dir());
        empty_dir(shared_keep_dir());
        point_settings_at(*collector, data_dir(), shared_keep_dir());
        g_collection_path.config_file = (shared_root() / "varnik.conf").string();
        write_file(g_collection_path.config_file, "CollectorID 4711\n");
        std::fill(std::begin(g_server_requests), std::end(g_server_requests), 0);
        while (collector->wait_next(0ms)) {
        }
    }
    std::vector<std::string> published_system_files() const {
        std::vector<std::string> out;
        for (const auto& n : entries(data_dir()))
            if (n.rfind("varnik-", 0) == 0 && n.find(".sys.json") != std::string::npos) out.push_back(n);
        return out;
    }
    FakeClock clock;
    static LocalCollector* collector;
};
LocalCollector* CollectorLoopTest::collector = nullptr;

TEST_F(CollectorLoopTest, PurgeRemovesEveryUploadEntryAndWritesOneSystemFile) {
    fs::create_directories(data_dir() / "varnik-2026-12-21-H10-M00-S01-US000001");
    write_file(data_dir() / "varnik-2026-12-21-H10-M00-S02-US000002-1.bin", "L");
    write_file(data_dir() / ".varnik-2026-12-21-H10-M00-S03-US000003.sys.json", "{}");
    write_file(data_dir() / "notes", "keep");
    g_server_requests[10] = 1;
    qn_collector_purge_uploads();
    EXPECT_EQ(g_server_requests[10], 0);
    const auto names = entries(data_dir());
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], ".varnik-2026-12-21-H10-M00-S03-US000003.sys.json");
    EXPECT_EQ(names[1], "notes");
    EXPECT_EQ(published_system_files().size(), 1u);

    // Nothing to remove: no new system file.
    fs::remove(data_dir() / names[2]);
    g_server_requests[10] = 1;
    qn_collector_purge_uploads();
    EXPECT_TRUE(published_system_files().empty());
}

TEST_F(CollectorLoopTest, PruneRemovesOldestForSpaceThenForAge) {
    const uint64_t base = qn_calc_dir_usage(data_dir().string());
    qn_config_edit().DiskSpace = 1;
    qn_config_edit().DiskSpaceTime = 72;
    const char* oldest = "varnik-2026-12-21-H00-M00-S00-US000000";
    const char* middle = "varnik-2026-12-21-H01-M00-S00-US000000.sys.json";
    const char* newest = "varnik-2026-12-21-H02-M00-S00-US000000-2.bin";
    for (const char* n : {oldest, middle, newest}) allocate(data_dir() / n, 400 * 1024);
    write_file(data_dir() / "varnik-0.sys.json", "{}");
    ASSERT_GT(qn_calc_dir_usage(data_dir().string()), 1048576u);
    (void)base;
    // 2026-12-21 00:00 UTC is 1797811200: the middle entry is 73 h old, the newest exactly 72 h.
    FakeClock::wall = 1797811200 + 74 * 3600;
    qn_collector_prune_data_dir();
    // varnik-0.sys.json sorts first and is small: the space step removes it before the oldest data.
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>({newest}));
}

TEST_F(CollectorLoopTest, AgeStepKeepsEntriesWithoutATimeAndStopsAtTheLimit) {
    qn_config_edit().DiskSpace = 1000;
    qn_config_edit().DiskSpaceTime = 72;
    const char* old = "varnik-2026-12-21-H00-M00-S00-US000000";
    const char* at_limit = "varnik-2026-12-21-H01-M00-S00-US000000";
    const char* newer = "varnik-2026-12-21-H01-M30-S00-US000000";
    for (const char* n : {old, at_limit}) fs::create_directories(data_dir() / n);
    write_file(data_dir() / "varnik-0.sys.json", "{}");
    write_file(data_dir() / newer, "x");
    FakeClock::wall = 1797811200 + 73 * 3600 + 59 * 60;  // old: 73 h 59 min, at_limit: 72 h 59 min
    qn_collector_prune_data_dir();
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>({"varnik-0.sys.json", at_limit, newer}));
}

TEST_F(CollectorLoopTest, FileRequestSendsTheFileOrTheReason) {
    qn_init_logging(true);
    const fs::path wanted = shared_root() / "wanted.txt";
    write_file(wanted, "WANTED");
    struct Case {
        std::string path;
        const char* field;
        std::string value;
        const char* part_bytes;
        const char* log;  // the line the console shows, empty for none
    };
    const Case cases[] = {
        {wanted.string(), "file_request", "success", "WANTED", ""},
        {"/nonexistent/varnik.tags", "error_msg", "Can't open /nonexistent/varnik.tags: No such file or directory",
         "CollectorID 4711\n", "[INFO] Can't open /nonexistent/varnik.tags"},
        {"/nonexistent/other", "error_msg", "Can't open /nonexistent/other: No such file or directory",
         "CollectorID 4711\n", "[ ERR] Can't open /nonexistent/other"},
        {shared_root().string(), "error_msg", "Expected File. " + shared_root().string() + " is a directory.",
         "CollectorID 4711\n", ""},
        // The answer is the path with its line end, which names no file.
        {wanted.string() + "\n", "error_msg", "Can't open " + wanted.string() + "\n: No such file or directory",
         "CollectorID 4711\n", "[ ERR] Can't open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        snprintf(g_requested_file_path, sizeof g_requested_file_path, "%s", c.path.c_str());
        ConsoleCapture console(shared_root() / "console.txt");
        qn_collector_serve_file_request();
        const std::string out = console.text();
        auto r = collector->wait_for(Endpoint::Upload, 5s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->field(c.field), c.value);
        ASSERT_FALSE(r->parts.empty());
        EXPECT_EQ(r->parts[0].name, "file");
        EXPECT_EQ(r->parts[0].content, c.part_bytes);
        if (*c.log) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        }
    }
    qn_init_logging(false);
}

}  // namespace
