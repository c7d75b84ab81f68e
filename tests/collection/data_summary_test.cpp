#include "collection/data_summary.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../foundation/scratch.h"
#include "collection/polled_process_manager_lin.h"
#include "collection/proc_tree.h"
#include "collection/qn_data_collector_thread.h"
#include "daemon/qn_config.h"
#include "daemon/qn_data_collection.h"
#include "foundation/json.h"
#include "foundation/qn_time_util.h"
#include "polled/qn_polled_data.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kUnixTo1601Ms = 11644473600ULL * 1000;
constexpr uint64_t kMinute = 60000;

// Wall-clock ms since 1601 of 2026-12-21 at 10:mm:ss.
uint64_t at(int minute, int second = 0) {
    tm fields{};
    fields.tm_year = 126;
    fields.tm_mon = 11;
    fields.tm_mday = 21;
    fields.tm_hour = 10;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<uint64_t>(timegm(&fields)) * 1000 + kUnixTo1601Ms;
}

// Both clocks move together; the monotonic one is a fixed distance behind the wall.
class StepClock : public CycleClock {
public:
    uint64_t monotonic_ms() override { return wall - kOffset; }
    uint64_t wall_ms() override { return wall; }
    QnAlignedTick aligned_tick(uint64_t period_ms) override {
        const uint64_t wait = qn_time_aligned_wait_ms(wall, period_ms);
        return {wall + wait, monotonic_ms() + wait};
    }
    void sleep_until_ms(uint64_t) override {}

    static inline const uint64_t kOffset = at(0) - 9000000;
    uint64_t wall = 0;
};

std::string read_gz(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return "";
    std::string text;
    char chunk[4096];
    for (int n; (n = gzread(in, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    gzclose(in);
    return text;
}

std::string read_plain(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<const JsonNode*> children(const JsonNode* container) {
    std::vector<const JsonNode*> out;
    for (const JsonNode* n = qn_json_first_child(container); n; n = n->next) out.push_back(n);
    return out;
}

// What one published summary entry says.
struct Entry {
    uint64_t system_count = 0;                             // value 19 of the system row, 0: no row
    std::vector<std::pair<uint64_t, std::string>> procs;  // (count, "Running"/"Exited") by pid order
    std::vector<uint64_t> pids;
};

ProcessSnapshot polled_process(uint32_t pid, const char* name) {
    ProcessSnapshot p;
    p.PID = pid;
    p.PPID = 1;
    p.CreateTime = 133000000000000000ULL + pid;
    p.Name = name;
    p.Running = true;
    return p;
}

class SummaryCycle : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = *qn_config.snapshot();
        pd_results_cleanup();
        qn_config_update([this](collect_config& c) {
            snprintf(c.DataDir, sizeof c.DataDir, "%s", data_.path().c_str());
            c.CollectPeriod = kMinute;
            c.SummaryPeriod = 5 * kMinute;
            c.DiskSpacePruneOld = true;
            c.GlobalZoneOnly = false;
            c.jvl_output = {};
            c.jvl_output.v[0] = 1;
        });
    }
    void TearDown() override {
        pd_results_cleanup();
        qn_config_publish(std::make_unique<collect_config>(saved_));
    }

    // One collect tick at the given wall time, early_ms before it on the monotonic clock.
    void tick(uint64_t wall, uint64_t early_ms = 0) {
        clock_->wall = wall;
        summary_.run(clock_->monotonic_ms() - early_ms, tree_, manager_);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(data_.path())) {
            const std::string name = e.path().filename().string();
            if (e.is_directory() && name.rfind("varnik-", 0) == 0) out.push_back(e.path().string() + "/");
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static Entry read_entry(const std::string& dir) {
        Entry entry;
        JsonTree system(qn_json_decode(read_plain(dir + "s_sum.jvl").c_str()));
        if (system) entry.system_count = static_cast<uint64_t>(children(system.get()).at(18)->number_);
        JsonTree procs(qn_json_decode(read_gz(dir + "procsums.gz").c_str()));
        if (!procs) return entry;
        for (const JsonNode* row : children(procs.get())) {
            const auto v = children(row);
            entry.pids.push_back(static_cast<uint64_t>(v.at(2)->number_));
            entry.procs.emplace_back(static_cast<uint64_t>(v.at(1)->number_), v.at(8)->string_);
        }
        return entry;
    }

    scratch::TempDir data_;
    collect_config saved_{};
    std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
    DataSummary summary_{clock_};
    ProcTree tree_;
    PolledProcessManager manager_;
};

// Started at 10:02:30: the 10:03 tick only opens, boundaries at 10:05 and 10:10.
TEST_F(SummaryCycle, FirstTickOpensAndBoundariesFallOnWallClockMultiples) {
    manager_.processes().push_back(polled_process(100, "polled"));
    clock_->wall = at(2, 30);
    tick(at(3));
    EXPECT_EQ(summary_.next_summary_ms, at(5) - StepClock::kOffset);
    EXPECT_EQ(summary_.process_summaries.size(), 0U) << "the opening tick adds no process summaries";
    const unsigned before = g_new_upload_files.load();
    for (int minute = 4; minute <= 10; ++minute) tick(at(minute));
    EXPECT_EQ(g_new_upload_files.load(), before + 2);
    const auto dirs = entries();
    ASSERT_EQ(dirs.size(), 2U);
    const Entry first = read_entry(dirs[0]);
    EXPECT_EQ(first.system_count, 3U) << "10:03, 10:04 and 10:05";
    EXPECT_EQ(first.procs, (std::vector<std::pair<uint64_t, std::string>>{{2, "Running"}})) << "10:04 and 10:05";
    const Entry second = read_entry(dirs[1]);
    EXPECT_EQ(second.system_count, 6U) << "10:05 to 10:10";
    EXPECT_EQ(second.procs, (std::vector<std::pair<uint64_t, std::string>>{{6, "Running"}}));
}

TEST_F(SummaryCycle, TickUpToSixteenMillisecondsEarlyClosesThePeriod) {
    struct Case {
        uint64_t early_ms;
        bool closes;
    };
    for (const Case c : {Case{0, true}, Case{16, true}, Case{17, false}}) {
        SCOPED_TRACE(c.early_ms);
        DataSummary summary(clock_);
        clock_->wall = at(15);
        summary.run(clock_->monotonic_ms(), tree_, manager_);  // opens; boundary 10:20
        clock_->wall = at(20);
        const uint64_t before = summary.next_summary_ms;
        summary.run(clock_->monotonic_ms() - c.early_ms, tree_, manager_);
        EXPECT_EQ(summary.next_summary_ms != before, c.closes);
        EXPECT_EQ(summary.system.count, c.closes ? 1U : 2U);
    }
}

// Exited mid-period: reported with its exit in that period, gone from the next;
// the manager drops it from its list.
TEST_F(SummaryCycle, ProcessThatExitsIsReportedOnceWithItsExit) {
    manager_.processes().push_back(polled_process(200, "short"));
    manager_.processes().push_back(polled_process(201, "stays"));
    tick(at(3));
    tick(at(4));
    manager_.processes().front().Running = false;
    manager_.processes().front().ExitTime = 1;
    tick(at(5));
    EXPECT_EQ(manager_.processes().size(), 1U);
    for (int minute = 6; minute <= 10; ++minute) tick(at(minute));
    const auto dirs = entries();
    ASSERT_EQ(dirs.size(), 2U);
    Entry first = read_entry(dirs[0]);
    Entry second = read_entry(dirs[1]);
    ASSERT_EQ(first.pids.size(), 2U);
    const size_t exited = first.pids[0] == 200 ? 0 : 1;
    EXPECT_EQ(first.procs[exited], (std::pair<uint64_t, std::string>{2, "Exited"}));
    EXPECT_EQ(second.pids, std::vector<uint64_t>{201});
}

// A refused boundary writes nothing; the next entry holds only the next period's samples.
TEST_F(SummaryCycle, GateRefusalDropsThePeriod) {
    {
        std::ofstream filler(data_.path() + "/filler", std::ios::binary);
        filler << std::string(2 << 20, 'x');
    }
    qn_config_update([](collect_config& c) {
        c.DiskSpacePruneOld = false;
        c.DiskSpace = 1;
    });
    for (int minute = 3; minute <= 5; ++minute) tick(at(minute));
    EXPECT_TRUE(entries().empty());
    qn_config_update([](collect_config& c) { c.DiskSpacePruneOld = true; });
    for (int minute = 6; minute <= 10; ++minute) tick(at(minute));
    const auto dirs = entries();
    ASSERT_EQ(dirs.size(), 1U);
    EXPECT_EQ(read_entry(dirs[0]).system_count, 6U);
}

// 300 s to 600 s before the boundary: the running period ends at the next
// multiple of 600 s, and the samples already summed are kept.
TEST_F(SummaryCycle, LongerPeriodMovesTheRunningBoundary) {
    tick(at(10));  // opens; boundary 10:15
    tick(at(11));
    qn_config_update([](collect_config& c) { c.SummaryPeriod = 10 * kMinute; });
    for (int minute = 12; minute <= 20; ++minute) tick(at(minute));
    const auto dirs = entries();
    ASSERT_EQ(dirs.size(), 1U);
    EXPECT_EQ(read_entry(dirs[0]).system_count, 11U) << "10:10 to 10:20";
    EXPECT_EQ(summary_.next_summary_ms, at(30) - StepClock::kOffset);
}

}  // namespace
