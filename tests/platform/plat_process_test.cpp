#include "platform/plat_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/temp_dir.h"

namespace {

const std::string kRoot = VARNIK_SOURCE_DIR "/tests/fixtures/linux8";

// Field k of the line (as proc(5) numbers them) holds k; nice holds -19.
std::string stat_line(const std::string& name) {
    std::string line = "77 (" + name + ") S";
    for (int k = 4; k <= 39; ++k) line += " " + std::to_string(k == 19 ? -19 : k);
    return line;
}

TEST(PlatProcess, StatNameTakesEverythingUpToTheLastParenthesis) {
    const struct {
        std::string name;
    } cases[] = {{"sh"}, {"a) (b"}, {"with blanks "}, {"))"}, {""}, {"x (y) z"}};
    for (const auto& c : cases) {
        const std::string line = stat_line(c.name);
        plat::TaskStat t{};
        ASSERT_TRUE(plat::parse_task_stat(line.data(), line.size(), t)) << c.name;
        EXPECT_EQ(c.name, t.name);
        EXPECT_EQ('S', t.state);
        EXPECT_EQ(77, t.pid);
        EXPECT_EQ(4, t.ppid);
        EXPECT_EQ(9u, t.flags);
        EXPECT_EQ(10u, t.minflt);
        EXPECT_EQ(12u, t.majflt);
        EXPECT_EQ(14u, t.utime_ticks);
        EXPECT_EQ(15u, t.stime_ticks);
        EXPECT_EQ(-19, t.nice);
        EXPECT_EQ(20, t.num_threads);
        EXPECT_EQ(22u, t.start_ticks);
        EXPECT_EQ(24u, t.rss_pages);
        EXPECT_EQ(39, t.processor);
    }
}

TEST(PlatProcess, StatRejectsBrokenLines) {
    const char* cases[] = {"", "77", "77 (sh", "77 (sh)", "77 (sh) S 1 2", "(sh) S 1 2 3 4 5 6 7 8 9 10"};
    for (const char* c : cases) {
        plat::TaskStat t{};
        EXPECT_FALSE(plat::parse_task_stat(c, strlen(c), t)) << c;
    }
}

TEST(PlatProcess, StatusGivesUidsAndStack) {
    plat::TaskStatus s{};
    ASSERT_TRUE(plat::read_task_status(100, s, kRoot.c_str()));
    EXPECT_EQ(1000, s.uid[0]);
    EXPECT_EQ(1001, s.uid[1]);
    EXPECT_EQ(1002, s.uid[2]);
    EXPECT_TRUE(s.has_stack);
    EXPECT_EQ(132u, s.stack_kb);
    ASSERT_TRUE(plat::read_task_status(101, s, kRoot.c_str()));
    EXPECT_FALSE(s.has_stack);  // a zombie has no memory figures
    EXPECT_FALSE(plat::read_task_status(999, s, kRoot.c_str()));
}

TEST(PlatProcess, FixtureTreeReadsLikeProc) {
    plat::TaskStat t{};
    ASSERT_TRUE(plat::read_task_stat(100, 101, t, kRoot.c_str()));
    EXPECT_STREQ("worker 1", t.name);
    EXPECT_EQ('R', t.state);
    uint64_t r = 0, w = 0;
    ASSERT_TRUE(plat::read_task_io(100, 0, r, w, kRoot.c_str()));
    EXPECT_EQ(1024u, r);
    EXPECT_EQ(2048u, w);
    EXPECT_FALSE(plat::read_task_io(101, 0, r, w, kRoot.c_str()));
    plat::Buffer cmd;
    ASSERT_TRUE(plat::read_cmdline(100, cmd, kRoot.c_str()));
    EXPECT_EQ(std::string("a\0b\0", 4), std::string(cmd.view()));
    EXPECT_EQ(1000000000, plat::boot_time(kRoot.c_str()));
    int tasks = 0;
    EXPECT_TRUE(plat::for_each_task(100, [&](int) { ++tasks; }, kRoot.c_str()));
    EXPECT_EQ(2, tasks);
    int seen = 0;
    EXPECT_TRUE(plat::find_map_line(100, [&](std::string_view l) { return ++seen, l.find("libjava") != l.npos; },
                                    kRoot.c_str()));
    EXPECT_EQ(2, seen);
}

TEST(PlatProcess, ProcDirListsOnlyNumberedEntries) {
    plat::ProcDir dir(kRoot.c_str());
    ASSERT_TRUE(dir.ok());
    int count = 0;
    for (int pid; (pid = dir.next()) >= 0;) {
        EXPECT_TRUE(pid == 100 || pid == 101 || pid == 102) << pid;
        ++count;
    }
    EXPECT_EQ(3, count);
}

// Every walk of /proc inside a tick after the first replays the first; outside
// a tick, and for another root, each walk lists the directory.
TEST(PlatProcess, ProcIsListedOncePerTick) {
    auto walk = [](const char* root) {
        std::vector<int> pids;
        plat::ProcDir dir(root);
        for (int pid; (pid = dir.next()) >= 0;) pids.push_back(pid);
        return pids;
    };
    struct RootGuard {
        RootGuard() { plat::set_root(kRoot.c_str()); }
        ~RootGuard() { plat::set_root("/"); }
    } root;
    const std::vector<int> expected = walk(kRoot.c_str());
    uint64_t before = plat::ProcTick::listings();
    {
        plat::ProcTick tick;
        {
            plat::ProcDir abandoned(kRoot.c_str());  // a walk stopped early is not replayed
            abandoned.next();
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(expected, walk(kRoot.c_str()));
        EXPECT_EQ(plat::ProcTick::listings() - before, 2u);
        walk("/");
        EXPECT_EQ(plat::ProcTick::listings() - before, 3u) << "another root is listed on its own";
    }
    before = plat::ProcTick::listings();
    walk(kRoot.c_str());
    walk(kRoot.c_str());
    EXPECT_EQ(plat::ProcTick::listings() - before, 2u);
}

// Files the kernel renders whole read back complete at every size around the
// read size, from one read when they are shorter than it.
TEST(PlatFile, RenderedFilesReadWhole) {
    varnik_test::TempDir dir("varnik-plat-file");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = (dir.path / "f").string();
    for (size_t size : {0u, 1u, 300u, 4095u, 4096u, 4097u, 8192u, 10000u}) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        plat::Buffer buf;
        EXPECT_TRUE(plat::read_rendered_file(path.c_str(), buf)) << size;
        EXPECT_EQ(text, std::string(buf.view())) << size;
        EXPECT_TRUE(plat::read_file(path.c_str(), buf)) << size;
        EXPECT_EQ(text, std::string(buf.view())) << size;
    }
    unlink(path.c_str());
    plat::Buffer buf;
    EXPECT_FALSE(plat::read_rendered_file(path.c_str(), buf));
}

// The live process's own status and init's stat line, against a second
// reading with stdio.
TEST(PlatProcessLive, StatAndStatusMatchASecondReading) {
    plat::TaskStatus s{};
    ASSERT_TRUE(plat::read_task_status(getpid(), s));
    FILE* f = fopen("/proc/self/status", "r");
    ASSERT_NE(nullptr, f);
    char line[512];
    int uid[4] = {-1, -1, -1, -1};
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Uid: %d %d %d %d", &uid[0], &uid[1], &uid[2], &uid[3]) == 4) break;
    fclose(f);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(uid[k], s.uid[k]);
    plat::TaskStat t{};
    ASSERT_TRUE(plat::read_task_stat(1, 0, t));
    EXPECT_EQ(1, t.pid);
    EXPECT_FALSE(plat::is_kernel_thread(t)) << "init is a user process";
}

TEST(PlatProcessLive, OwnProcessAndThreads) {
    plat::TaskStat t{};
    ASSERT_TRUE(plat::read_task_stat(getpid(), 0, t));
    EXPECT_EQ(getpid(), t.pid);
    EXPECT_EQ(getppid(), t.ppid);
    int tid = 0;
    std::thread worker([&] { tid = plat::current_thread_id(); });
    worker.join();
    EXPECT_NE(0, tid);
    EXPECT_NE(getpid(), tid);
    bool found_main = false;
    EXPECT_TRUE(plat::for_each_task(getpid(), [&](int id) { found_main |= id == getpid(); }));
    EXPECT_TRUE(found_main);
    char exe[4096];
    const long n = plat::read_exe_path(getpid(), exe, sizeof exe);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string::npos, std::string(exe, n).find("test_platform"));
    EXPECT_GT(plat::boot_time(), 1000000000);
}

}  // namespace
