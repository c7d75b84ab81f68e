// System-file staging in the group-writable data directory: the request with
// and without an active file and what each upload carries, links and special
// files in place of the staged names, an inventory that cannot be written
// whole, and a keep directory on another file system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/qn_collection_path.h"
#include "daemon/qn_data_collection.h"
#include "foundation/json.h"
#include "foundation/qn_logging.h"
#include "foundation/scratch.h"
#include "platform_link_support.h"

using namespace local_collector;
using namespace platform_link_test;

namespace {

fs::path data_dir() { return shared_data_dir(); }
fs::path keep_dir() { return shared_keep_dir(); }

std::vector<std::string> published_system_files() {
    std::vector<std::string> out;
    for (const std::string& n : entries(data_dir()))
        if (n.rfind("varnik-", 0) == 0 && n.find(".sys.json") != std::string::npos) out.push_back(n);
    return out;
}

std::vector<std::string> any_system_files() {
    std::vector<std::string> out;
    for (const std::string& n : entries(data_dir()))
        if (n.find(".sys.json") != std::string::npos && n != ".varnik-active.sys.json") out.push_back(n);
    return out;
}

bool is_inventory(const std::string& text) {
    std::unique_ptr<JsonNode, JsonNodeDeleter> tree(qn_json_decode(text.c_str()));
    return tree && qn_json_find_member(tree.get(), "CollectorVersion") && qn_json_find_member(tree.get(), "Processor");
}

class StagingTest : public CollectorSuite {
protected:
    void SetUp() override {
        empty_dir(data_dir());
        empty_dir(keep_dir());
        point_settings_at(*collector, data_dir(), keep_dir());
        qn_data_cache_init();
        active = qn_data_cache_get_sysfile_name();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove(active, ignored);
    }
    // What the main thread does on the platform's request.
    static void serve_request() { qn_data_create_system_file(!qn_sysfile_cache_expose()); }
    fs::path active;
};

TEST_F(StagingTest, RequestWithAnActiveFileRepublishesItAndWritesANewOne) {
    write_file(active, "{\"old\":1}");
    serve_request();
    const auto files = published_system_files();
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    EXPECT_EQ(files[0], "varnik-0.sys.json");
    EXPECT_EQ(read_all(data_dir() / files[0]), "{\"old\":1}");
    EXPECT_TRUE(is_inventory(read_all(data_dir() / files[1])));
    EXPECT_EQ(read_all(active), "{\"old\":1}") << "only an accepted file becomes active";
}

TEST_F(StagingTest, RequestWithoutAnActiveFileActivatesTheNewOneAndSendsItTwice) {
    serve_request();
    const auto files = published_system_files();
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    EXPECT_EQ(files[0], "varnik-0.sys.json");
    const std::string fresh = read_all(data_dir() / files[1]);
    EXPECT_TRUE(is_inventory(fresh));
    EXPECT_EQ(read_all(data_dir() / files[0]), fresh);
    EXPECT_EQ(read_all(active), fresh);
    EXPECT_EQ(any_system_files(), files) << "no hidden copy is left behind";
}

TEST_F(StagingTest, StagedNamesNeverFollowALinkNorOpenASpecialFile) {
    scratch::TempDir outside;
    const std::string victim = outside / "victim";
    write_file(victim, "precious");

    // A link in place of the active file is neither republished nor written through.
    fs::create_symlink(victim, active);
    EXPECT_FALSE(qn_sysfile_cache_expose());
    EXPECT_FALSE(fs::exists(data_dir() / "varnik-0.sys.json"));
    write_file(data_dir() / "accepted.sys.json", "{\"n\":1}");
    qn_sysfile_cache_activate((data_dir() / "accepted.sys.json").c_str());
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(active));
    EXPECT_EQ(read_all(active), "{\"n\":1}");

    // A link or a pipe at the republished copy's name is replaced, never written through.
    const fs::path hidden = data_dir() / ".varnik-0.sys.json";
    fs::create_symlink(victim, hidden);
    EXPECT_TRUE(qn_sysfile_cache_expose());
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_EQ(read_all(data_dir() / "varnik-0.sys.json"), "{\"n\":1}");

    // A pipe as the active file: refused at once, nothing waits on it.
    fs::remove(active);
    ASSERT_EQ(mkfifo(active.c_str(), 0660), 0);
    fs::remove(data_dir() / "varnik-0.sys.json");
    EXPECT_FALSE(qn_sysfile_cache_expose());
    EXPECT_FALSE(fs::exists(data_dir() / "varnik-0.sys.json"));
    // An accepted file that is a link is not copied either.
    fs::remove(active);
    fs::create_symlink(victim, data_dir() / "linked.sys.json");
    qn_sysfile_cache_activate((data_dir() / "linked.sys.json").c_str());
    EXPECT_FALSE(fs::exists(active));
}

TEST_F(StagingTest, InventoryThatCannotBeWrittenWholeIsNotPublished) {
    // A file-size limit makes the writes past the first bytes fail, as a full disk would.
    const int status = scratch::run_in_private_mounts([] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{200, 200};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        qn_data_create_system_file(false);
        return any_system_files().empty() ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "a cut system file was left or published";
    EXPECT_TRUE(any_system_files().empty());
    qn_data_create_system_file(false);  // without the limit it is published
    EXPECT_EQ(published_system_files().size(), 1u);
}

TEST_F(StagingTest, KeepMoveAcrossFileSystemsCopiesThenRemovesTheSource) {
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root";
    const int status = scratch::run_in_private_mounts([] {
        if (mount("tmpfs", keep_dir().c_str(), "tmpfs", 0, "size=8m") != 0) return 77;
        const char* dir = "varnik-2026-12-21-H10-M00-S01-US000001";
        const char* file = "varnik-2026-12-21-H10-M00-S02-US000002.sys.json";
        fs::create_directories(data_dir() / dir);
        write_file(data_dir() / dir / "s_snap.jvl", "SNAP");
        write_file(data_dir() / file, "{\"s\":2}");
        int failures = 0;
        failures += !_datakeep_move_file(dir, keep_dir().string(), true);
        failures += fs::exists(data_dir() / dir);
        failures += read_all(keep_dir() / dir / "s_snap.jvl") != "SNAP";
        failures += read_all(data_dir() / ".varnik-active" / "s_snap.jvl") != "SNAP";
        failures += !_datakeep_move_file(file, keep_dir().string(), false);
        failures += fs::exists(data_dir() / file);
        failures += read_all(keep_dir() / file) != "{\"s\":2}";
        failures += read_all(data_dir() / ".varnik-active") != "{\"s\":2}";  // the cache follows the last kept entry
        return failures;
    });
    if (status == 77) GTEST_SKIP() << "no tmpfs mount here";
    EXPECT_EQ(status, 0);
}

// A move or copy into the keep directory, or into the cache, that fails names
// both paths. The copies fail on a tmpfs too small for the entry.
TEST_F(StagingTest, KeepAndCacheFailuresNameBothPaths) {
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root";
    const std::string data = data_dir().string(), keep = keep_dir().string();
    const char* file = "varnik-2026-12-21-H10-M00-S03-US000003.sys.json";
    const char* dir = "varnik-2026-12-21-H10-M00-S04-US000004";
    struct Case {
        const char* what;
        const char* small_fs;  // "keep", "data" or none
        std::function<void()> act;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a missing source", nullptr, [&] { _datakeep_move_file(file, keep, false); },
         "rename failed from " + data + "/" + file + " to " + keep + "/" + file},
        {"a copy across file systems", "keep",
         [&] {
             write_file(data_dir() / file, std::string(1 << 20, 'x'));
             _datakeep_move_file(file, keep, false);
         },
         "copy failed from " + data + "/" + file + " to " + keep + "/" + file},
        {"a copy into the cache", "data",
         [&] {
             fs::create_directories(keep_dir() / dir);
             write_file(keep_dir() / dir / "s_snap.jvl", std::string(1 << 20, 'x'));
             qn_datafile_cache_datakeep((keep + "/" + dir).c_str());
         },
         "issue copying cache data path : [" + keep + "/" + dir + "] -> [" + data + "/.varnik-active]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = scratch::run_in_private_mounts([&] {
            const std::string target = c.small_fs ? (strcmp(c.small_fs, "keep") == 0 ? keep : data) : "";
            if (!target.empty() && mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
            qn_init_logging(true);
            varnik_test::ConsoleCapture console;
            c.act();
            const std::string out = console.text();
            return out.find(c.line) != std::string::npos ? 0 : 1;
        });
        if (status == 77) GTEST_SKIP() << "no tmpfs mount here";
        EXPECT_EQ(status, 0);
        empty_dir(data_dir());
        empty_dir(keep_dir());
    }
}

TEST_F(StagingTest, StartUpCleanupKeepsOnlyTheActiveFile) {
    write_file(active, "{}");
    fs::create_directories(data_dir() / ".varnik-2026-12-21-H10-M00-S01-US000001");
    write_file(data_dir() / ".varnik-0.sys.json", "{}");
    write_file(data_dir() / ".varnik-0.sys.json.tmp", "{");
    write_file(data_dir() / ".varnik-active.sys.json.tmp", "{");
    write_file(data_dir() / ".varnik-2026-12-21-H10-M00-S02-US000002.sys.json", "{");
    const std::string statsd = data_dir().string() + ".tmp.statsd";
    write_file(statsd, "x");
    qn_data_collect_cleanup(data_dir().string());
    auto left = entries(data_dir());
    left.erase(std::remove(left.begin(), left.end(), ".varnik-active"), left.end());  // the cache, when set up
    EXPECT_EQ(left, std::vector<std::string>{".varnik-active.sys.json"});
    EXPECT_FALSE(fs::exists(statsd));
}

}  // namespace
