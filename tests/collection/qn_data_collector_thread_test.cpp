/*
 * Tests the collector's tick loop, the entries it publishes into a data directory and what reaches
 * the disk on the way. Most cases build a DataCollectorThread on a fake clock and either step it
 * with run_once or call _create_data_snapshot directly, then read the directory back. The fixture
 * gives each test its own directory and puts back the process-wide settings and result store,
 * which the tests share. One case runs the real executor on real clocks. The last ones start this
 * same binary again under strace, because the order of fsync and rename calls cannot be seen from
 * the finished files.
 */
#include "collection/qn_data_collector_thread.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <regex.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "daemon/qn_config.h"
#include "daemon/qn_data_collection.h"
#include "exchange/ipc_namespace.h"
#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_tlv.h"
#include "foundation/json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_time_util.h"
#include "polled/qn_polled_data.h"
#include "../foundation/scratch.h"
#include "support/child_wait.h"
#include "support/console_capture.h"
#include "support/full_disk.h"
#include "support/polled_groups.h"
#include "support/read_file.h"

namespace {

namespace fs = std::filesystem;
using scratch::TempDir;

// The 11,644,473,600 seconds between the start of 1601 and the start of 1970, in milliseconds.
// Adding it turns a Unix time into the wall-clock form that the cycle works with.
constexpr uint64_t kUnixTo1601Ms = 11644473600ULL * 1000;
// Matched against whole names, so varnik-2026-12-21-H12-M00-S00-US000001 fits, while the same name
// with a leading dot or an ending such as .sys.json does not. It holds no anchors, so other
// patterns can be built by appending to it.
constexpr const char* kEntryForm = "varnik-[0-9]{4}-[0-9]{2}-[0-9]{2}-H[0-9]{2}-M[0-9]{2}-S[0-9]{2}-US[0-9]{6}";

// Wall-clock ms since 1601 of 2026-12-21 at the given time of day.
uint64_t wall_at(int hour, int minute, int second) {
    tm fields{};
    fields.tm_year = 126;
    fields.tm_mon = 11;
    fields.tm_mday = 21;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC, so the result does not depend on the time zone of the
    // machine running the tests.
    return static_cast<uint64_t>(timegm(&fields)) * 1000 + kUnixTo1601Ms;
}

// Time passes only when the cycle sleeps, or by work_ms when a collect tick's work ends.
class FakeClock : public CycleClock {
public:
    explicit FakeClock(uint64_t start_wall) : wall(start_wall) {}
    uint64_t monotonic_ms() override { return mono; }
    uint64_t wall_ms() override {
        ticks.push_back(wall);  // read once at the start of every tick
        return wall;
    }
    // A call with the collect period stands for a collect tick, because the cycle asks for its
    // next boundary then. The counter rises only for that period, since && skips the increment for
    // any other.
    QnAlignedTick aligned_tick(uint64_t period_ms) override {
        // The first is the constructor's; the summaries ask for their own boundaries.
        if (period_ms == qn_config->CollectPeriod && aligned_calls++ > 0) {
            // The time is noted before the work is added, and the wait below is computed after it.
            // With work_ms at 25000, a collect at 12:00:20 is recorded as such, but its next
            // boundary is sought from 12:00:45.
            collects.push_back(wall);
            advance(work_ms);
        }
        // Both results describe the same moment on the two clocks: the wall time names the
        // boundary and the monotonic time is the deadline to sleep to.
        const uint64_t wait = qn_time_aligned_wait_ms(wall, period_ms);
        return {wall + wait, mono + wait};
    }
    // A deadline already passed moves nothing. Without the comparison the unsigned subtraction
    // would wrap and throw both clocks far ahead.
    void sleep_until_ms(uint64_t ms) override {
        ++sleeps;
        advance(ms > mono ? ms - mono : 0);
    }
    void advance(uint64_t ms) {
        mono += ms;
        wall += ms;
    }

    // Starts at a value unrelated to the wall clock, so code that mixed up the two clocks would
    // miss its expected ticks.
    uint64_t mono = 7'000'000;
    uint64_t wall;
    uint64_t work_ms = 0;
    int aligned_calls = 0;
    int sleeps = 0;
    std::vector<uint64_t> ticks;
    std::vector<uint64_t> collects;
};

// Turns seconds after a base time into full wall times, so that expected ticks read as a short
// list: {7, 12} after noon means 12:00:07 and 12:00:12.
std::vector<uint64_t> at_seconds(uint64_t minute_base, std::initializer_list<int> seconds) {
    std::vector<uint64_t> out;
    for (int s : seconds) out.push_back(minute_base + static_cast<uint64_t>(s) * 1000);
    return out;
}

// Failures come back as text that is not JSON, so a caller that parses or compares the result
// fails at that point and needs no separate error path.
std::string read_gz(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return "<not gzip>";
    std::string text;
    char chunk[4096];
    int n = 0;
    while ((n = gzread(in, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    // gzread returns 0 at the end of the data and a negative number on an error, so the last value
    // of n tells a finished read from a broken one. It must be judged before the file is closed.
    const bool ok = n == 0;
    gzclose(in);
    return ok ? text : "<bad gzip>";
}


using JsonTree = std::unique_ptr<JsonNode, JsonNodeDeleter>;
// The returned tree owns its nodes. Pointers taken from it with children or qn_json_find_member
// are valid only while the JsonTree lives, so tests keep it in a named variable.
JsonTree parse(const std::string& text) { return JsonTree(qn_json_decode(text.c_str())); }

// Names come in document order, so comparing them with a list also checks the order of the
// members. It needs an object, because each child's key is read as a string.
std::vector<std::string> member_names(const JsonNode* object) {
    std::vector<std::string> names;
    for (const JsonNode* n = qn_json_first_child(object); n; n = n->next) names.push_back(n->key);
    return names;
}

std::vector<const JsonNode*> children(const JsonNode* container) {
    std::vector<const JsonNode*> out;
    for (const JsonNode* n = qn_json_first_child(container); n; n = n->next) out.push_back(n);
    return out;
}

// Directory iteration has no defined order; sorting lets tests compare a listing with a fixed
// list. Hidden names are included, so a leftover entry shows up as a difference.
std::vector<std::string> sorted_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Published data directories (system files are files, and are left out).
std::vector<std::string> published_dirs(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& name : sorted_names(dir))
        if (fs::is_directory(dir + "/" + name) && scratch::full_match(name, kEntryForm)) out.push_back(name);
    return out;
}

// Looks at directories only, because files with the same prefix, such as a system file still being
// written, are not unfinished entries.
bool any_hidden_dir(const std::string& dir) {
    for (const auto& name : sorted_names(dir))
        if (name.rfind(".varnik-", 0) == 0 && fs::is_directory(dir + "/" + name)) return true;
    return false;
}

// The microseconds are one short of a full second, so any rounding up would carry into the seconds
// and show in the expected texts and numbers.
const timeval kStart{1700000000, 999999};

// An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test goes
// on.
void store_script(const char* name, uint64_t groupid, const char* output, int32_t status) {
    ASSERT_EQ(pd_results_process(name, groupid, output, status, &kStart, 0, nullptr, false), 1);
}

// Stored with group 0, so the result is complete by itself. The output, the number 4711 and the
// name with a space are fixed here; the tests look for the last two in the JMX row.
void store_jmx(const char* name, int32_t status) {
    ASSERT_EQ(pd_results_process(name, 0, "42", status, &kStart, 4711, "vm one", true), 1);
}

// A data directory of its own for each test, and the settings and store as they were afterwards.
class CollectionCycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy must be taken before anything is changed, since TearDown publishes it again.
        // The store and the group table are emptied as well, so results left by an earlier test
        // cannot reach this one.
        saved_ = *qn_config.snapshot();
        pd_results_cleanup();
        varnik_test::clear_polled_groups();
        settings([this](collect_config& c) {
            snprintf(c.DataDir, sizeof c.DataDir, "%s", data_.path().c_str());
            c.CollectPeriod = 20000;
            c.NIPDPeriod = 5000;
            c.SummaryPeriod = 0;
            c.NIPD = true;
            c.CompressPolledData = true;
            c.DiskSpacePruneOld = true;
            c.jvl_output = {};
        });
    }
    // Runs after the test body has ended, so a collector held in a local variable is already
    // destroyed and did its clean-up with the test's own settings.
    void TearDown() override {
        pd_results_cleanup();
        varnik_test::clear_polled_groups();
        qn_config_publish(std::make_unique<collect_config>(saved_));
    }
    template <class F>
    void settings(F&& change) {
        qn_config_update(change);
    }
    // Switches entries from JSON, which SetUp selects by clearing jvl_output, to JVL. The argument
    // goes to element 8; the tests that expect polled_data and jmx_data files pass 1.
    void use_jvl(uint8_t polled_version) {
        settings([polled_version](collect_config& c) {
            c.jvl_output.v[0] = 1;
            c.jvl_output.v[8] = polled_version;
        });
    }
    // Returns an empty string unless exactly one entry is published, so a missing entry and a
    // surplus one both fail the caller's check. The path ends in a slash, ready for a file name to
    // be appended.
    std::string only_entry() {
        const auto dirs = published_dirs(data_.path());
        if (dirs.size() != 1) return "";
        return data_.path() + "/" + dirs[0] + "/";
    }

    TempDir data_;
    collect_config saved_{};
};

// ---- The schedule of ticks.

TEST_F(CollectionCycle, NipdTicksAtOnceThenEveryPeriodAndCollectsOnWallClockMultiples) {
    const uint64_t noon = wall_at(12, 0, 0);
    auto clock = std::make_shared<FakeClock>(noon + 7000);
    DataCollectorThread thread(clock);
    int iterations = 0;
    while (clock->wall < noon + 45000) {
        thread.run_once();
        ++iterations;
    }
    // The collect tick at 12:00:20 also starts the NIPD period anew: after 17 the next NIPD tick
    // would have been 22, but it comes at 25. At 12:00:40 both fall together and give one tick.
    EXPECT_EQ(clock->ticks, at_seconds(noon, {7, 12, 17, 20, 25, 30, 35, 40}));
    EXPECT_EQ(clock->collects, at_seconds(noon, {20, 40}));
    EXPECT_EQ(iterations, 8) << "every iteration sleeps to a tick, none polls";
    EXPECT_EQ(published_dirs(data_.path()).size(), 2U);
}

TEST_F(CollectionCycle, OverrunningCollectSkipsToTheNextMultipleWithoutCatchUp) {
    const uint64_t noon = wall_at(12, 0, 0);
    auto clock = std::make_shared<FakeClock>(noon + 7000);
    clock->work_ms = 25000;
    DataCollectorThread thread(clock);
    while (clock->wall < noon + 61000) thread.run_once();
    // The collect at 20 ends its 25 seconds of work at 45, past the boundary at 40. That one is
    // dropped and the next collect is at 60, the first multiple after the work.
    EXPECT_EQ(clock->collects, at_seconds(noon, {20, 60}));
    // The NIPD tick that fell due during the overrun runs at once, then the period resumes.
    EXPECT_EQ(clock->ticks, at_seconds(noon, {7, 12, 17, 20, 45, 50, 55, 60}));
}

// A wall clock set back after the tick was computed is still short of the
// boundary when the monotonic deadline comes: the rest is slept, so the tick
// never runs (nor names its directory) before its boundary.
TEST_F(CollectionCycle, WallClockStillShortOnWakingIsWaitedFor) {
    const uint64_t noon = wall_at(12, 0, 0);
    auto clock = std::make_shared<FakeClock>(noon + 19000);
    DataCollectorThread thread(clock);  // the tick: 12:00:20, 1 s of monotonic time away
    thread.run_once();                  // the NIPD tick at once, then the sleep to the deadline
    ASSERT_EQ(clock->wall, noon + 20000);
    // Only the wall clock moves back; the monotonic clock stays at the deadline. The two now
    // disagree about whether the boundary has come, which is the state under test.
    clock->wall -= 3;  // set back by 3 ms while asleep
    thread.run_once();
    EXPECT_EQ(clock->collects, at_seconds(noon, {20})) << "collected at " << clock->collects.at(0) - noon;
    // The second run_once reads the wall clock twice: at 19997, still 3 ms short, and again at
    // 20000 after sleeping the rest. The collect therefore happens exactly on the boundary and
    // only once.
    EXPECT_EQ(clock->ticks, (std::vector<uint64_t>{noon + 19000, noon + 19997, noon + 20000}));
}

TEST_F(CollectionCycle, SettingsAreReadAgainAtEveryIteration) {
    const uint64_t noon = wall_at(12, 0, 0);
    auto clock = std::make_shared<FakeClock>(noon + 7000);
    DataCollectorThread thread(clock);
    thread.run_once();  // 12:00:07, the next NIPD tick is already set for 12:00:12
    settings([](collect_config& c) { c.NIPDPeriod = 2000; });
    while (clock->wall < noon + 21000) thread.run_once();
    // The tick at 12 was fixed before the change and stays. From there the new period of 2 seconds
    // applies: 14, 16, 18 and 20.
    EXPECT_EQ(clock->ticks, at_seconds(noon, {7, 12, 14, 16, 18, 20}));
    ASSERT_EQ(published_dirs(data_.path()).size(), 1U);

    // Summaries switched on: the next collect tick feeds them and writes no directory.
    settings([](collect_config& c) { c.SummaryPeriod = 40000; });
    while (clock->wall < noon + 41000) thread.run_once();
    EXPECT_EQ(clock->collects, at_seconds(noon, {20, 40}));
    EXPECT_EQ(published_dirs(data_.path()).size(), 1U);
}

// ---- The data directory.

TEST_F(CollectionCycle, JsonEntryHoldsOneGzippedDataFileWithQuotedNumbers) {
    DataCollectorThread thread(std::make_shared<FakeClock>(wall_at(12, 0, 7)));
    // The counter belongs to the whole process and other tests raise it too, so only its
    // difference is meaningful.
    const unsigned before = g_new_upload_files.load();
    thread._create_data_snapshot();
    EXPECT_EQ(g_new_upload_files.load(), before + 1);
    EXPECT_FALSE(any_hidden_dir(data_.path()));

    const std::string entry = only_entry();
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(sorted_names(entry), std::vector<std::string>{"datafile.json.gz"});
    const JsonTree doc = parse(read_gz(entry + "datafile.json.gz"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(member_names(doc.get()), (std::vector<std::string>{"SystemInfo", "SystemSnapshot", "ProcessSnapshots"}));
    const JsonNode* memory = qn_json_find_member(qn_json_find_member(doc.get(), "SystemSnapshot"), "Memory");
    ASSERT_NE(memory, nullptr);
    // In the JSON format numbers are written as quoted text, so even the memory figure is a
    // string. JVL entries differ in this and hold bare numbers.
    EXPECT_EQ(memory->tag, JSON_STRING);
    const JsonNode* processes = qn_json_find_member(doc.get(), "ProcessSnapshots");
    ASSERT_NE(processes, nullptr);
    EXPECT_EQ(processes->tag, JSON_ARRAY);
}

TEST_F(CollectionCycle, JsonTickDropsCompleteGroupsAndKeepsIncompleteOnes) {
    // Group 7 is complete once it holds two results. A result stored with group 0 belongs to no
    // group and counts as complete at once.
    varnik_test::set_polled_groups({{7, 2}});
    store_script("alone", 0, "1", 0);
    store_script("first of two", 7, "1", 0);
    DataCollectorThread thread(std::make_shared<FakeClock>(wall_at(12, 0, 7)));
    thread._create_data_snapshot();
    EXPECT_EQ(sorted_names(only_entry()), std::vector<std::string>{"datafile.json.gz"});
    EXPECT_EQ(pd_results_get(), nullptr) << "the complete group was dropped";

    store_script("second of two", 7, "2", 0);
    // Getting a chain of exactly two proves that the first result survived the snapshot. Had it
    // been dropped with the complete group, the group would still lack one result and nothing
    // would be returned.
    auto group = pd_results_get();
    ASSERT_NE(group, nullptr) << "the incomplete group kept waiting";
    ASSERT_NE(group->next_result, nullptr);
    EXPECT_EQ(group->next_result->next_result, nullptr);
}

TEST_F(CollectionCycle, JvlEntryWithoutResultsHoldsSystemRowAndGzippedProcesses) {
    use_jvl(0);
    DataCollectorThread thread(std::make_shared<FakeClock>(wall_at(12, 0, 7)));
    thread._create_data_snapshot();
    const std::string entry = only_entry();
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(sorted_names(entry), (std::vector<std::string>{"processes.gz", "s_snap.jvl"}));

    const JsonTree system = parse(varnik_test::read_all(entry + "s_snap.jvl"));
    ASSERT_TRUE(system);
    ASSERT_EQ(system->tag, JSON_ARRAY);
    const auto values = children(system.get());
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values[0]->tag, JSON_NUMBER) << "numbers are bare in JVL";
    EXPECT_EQ(values[0]->number_, 0.0);
    const JsonTree processes = parse(read_gz(entry + "processes.gz"));
    ASSERT_TRUE(processes);
    EXPECT_EQ(processes->tag, JSON_ARRAY);
}

// The names in the processes file of the first entry that the cycle publishes.
std::vector<std::string> reported_names(DataCollectorThread& thread, const std::string& data_dir) {
    // The first collect tick may come after several sleeps, so the cycle is stepped until an entry
    // appears. The limit of ten turns a cycle that never publishes into a failure instead of an
    // endless loop.
    for (int i = 0; i < 10 && published_dirs(data_dir).empty(); ++i) thread.run_once();
    const auto dirs = published_dirs(data_dir);
    if (dirs.size() != 1) return {"<no single entry>"};
    const JsonTree rows = parse(read_gz(data_dir + "/" + dirs[0] + "/processes.gz"));
    std::vector<std::string> names;
    if (!rows) return {"<not JSON>"};
    // The process name is the second value of each row. The names are sorted because the order of
    // the rows is not part of what the tests check.
    for (const JsonNode* row : children(rows.get())) names.push_back(qn_json_first_child(row)->next->string_);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CollectionCycle, ShortLivedExcludedAndOtherZoneProcessesAreLeftOutOfTheEntry) {
    struct Row {
        const char* name;
        uint64_t age_s;
        bool reported;
    };
    const Row rows[] = {
        {"worker", 100, true},
        {"bash-helper", 100, false},  // the built-in exclusion list
        {"noisy", 100, false},        // named by Exclude
        {"sshd-kept", 100, true},     // named by Include, which outweighs the built-in list
        {"young", 10, false},         // short-lived
    };
    // Every Linux process runs in the global zone, so GlobalZoneOnly leaves none out.
    for (const bool global_zone_only : {false, true}) {
        SCOPED_TRACE(global_zone_only ? "GlobalZoneOnly" : "every zone");
        // Each pass writes to its own directory, because reported_names accepts only a directory
        // with a single published entry.
        const std::string dir = data_.path() + (global_zone_only ? "/global" : "/every");
        fs::create_directories(dir);
        test_ipc::in_private_ipc([&] {
            use_jvl(0);
            settings([&](collect_config& c) {
                snprintf(c.DataDir, sizeof c.DataDir, "%s", dir.c_str());
                for (QN_BW_LIST_T& l : c.bw_lists) l = {1, std::nullopt};
                c.proc_info_set = 0;
                c.Include = "sshd-kept";
                c.Exclude = "noisy";
                c.QNPAggregation = 0;
                // With the NIPD ticks off, the cycle goes straight to its first collect tick, and
                // the rows placed in the segment below are what decides the outcome.
                c.NIPD = false;
                c.GlobalZoneOnly = global_zone_only;
            });
            recwriter::Segment seg;
            ASSERT_TRUE(qn_tlv_init(1) && recwriter::open_segment('X', recwriter::X_SIZE, false, &seg));
            uint64_t now = 0;
            qn_current_time(&now);
            std::vector<std::string> expected;
            int32_t pid = 99999990;  // above any pid_max: /proc never names them
            for (const Row& r : rows) {
                // Times here are in microseconds: "young" starts 10,000,000 before now and the
                // others 100,000,000. The ages lie well to either side of the short-lived limit,
                // so a slow test run does not change the result.
                const uint64_t start = now - r.age_s * 1000000;
                const auto payload = recwriter::proc_payload(pid, 1, start, r.name, r.name, 0, 0, 112);
                // The pid is raised only here, after the payload was built with it, so the record
                // and its payload carry the same number and each row gets a new one.
                EXPECT_NE(recwriter::allocate(seg, recwriter::T_PROC, payload, static_cast<uint32_t>(pid++), 1, start), 0u);
                if (r.reported) expected.push_back(r.name);
            }
            std::sort(expected.begin(), expected.end());
            DataCollectorThread thread(std::make_shared<FakeClock>(wall_at(12, 0, 7)));
            EXPECT_EQ(reported_names(thread, dir), expected);
            // The segment has to stay attached until the cycle has published, since the collector
            // reads the rows from it during reported_names.
            recwriter::detach(&seg);
        });
    }
}

// Runs the test once with the polled files compressed and once plain. The parameter affects only
// those files; processes.gz is compressed in both runs.
class PolledCompression : public CollectionCycle, public ::testing::WithParamInterface<bool> {};

TEST_P(PolledCompression, JvlEntryWritesCompleteGroupsAsRowsAndEmptiesTheStore) {
    const bool gzip = GetParam();
    settings([gzip](collect_config& c) { c.CompressPolledData = gzip; });
    use_jvl(1);
    varnik_test::set_polled_groups({{7, 2}});
    // One result of each kind: a script result and a JMX result that are complete, and one that
    // still waits for its partner. The first two must land in different files, the third in
    // neither.
    store_script("disk", 0, "93%", 2);
    store_jmx("heap", -1);
    store_script("waits", 7, "x", 0);  // its group is incomplete

    DataCollectorThread thread(std::make_shared<FakeClock>(wall_at(12, 0, 7)));
    thread._create_data_snapshot();
    const std::string entry = only_entry();
    ASSERT_FALSE(entry.empty());
    const std::string suffix = gzip ? ".gz" : "";
    EXPECT_EQ(sorted_names(entry),
              (std::vector<std::string>{"jmx_data" + suffix, "polled_data" + suffix, "processes.gz", "s_snap.jvl"}));
    auto read = [&](const std::string& name) {
        return gzip ? read_gz(entry + name + suffix) : varnik_test::read_all(entry + name);
    };

    const JsonTree polled = parse(read("polled_data"));
    ASSERT_TRUE(polled);
    const auto rows = children(polled.get());
    ASSERT_EQ(rows.size(), 1U);
    const auto row = children(rows[0]);
    ASSERT_EQ(row.size(), 6U);
    EXPECT_EQ(row[0]->tag, JSON_NUMBER);
    EXPECT_EQ(row[0]->number_, 1.0);
    EXPECT_STREQ(row[1]->string_, "disk");
    EXPECT_STREQ(row[2]->string_, "93%");
    EXPECT_EQ(row[3]->tag, JSON_NUMBER);
    EXPECT_EQ(row[3]->number_, 2.0);
    // The stored start time as UTC text with the microseconds in full: 1700000000 seconds is
    // 22:13:20 on 14 November 2023.
    EXPECT_STREQ(row[4]->string_, "2023:11:14:22:13:20:999999");
    EXPECT_EQ(row[5]->tag, JSON_NUMBER);

    const std::string jmx_text = read("jmx_data");
    // The status -1 is written as an unsigned 64-bit number, 2^64 - 1. It is looked for in the raw
    // text, because a double cannot hold that value exactly.
    EXPECT_NE(jmx_text.find("18446744073709551615"), std::string::npos) << jmx_text;
    const JsonTree jmx = parse(jmx_text);
    ASSERT_TRUE(jmx);
    const auto jmx_rows = children(jmx.get());
    ASSERT_EQ(jmx_rows.size(), 1U);
    const auto jmx_row = children(jmx_rows[0]);
    ASSERT_EQ(jmx_row.size(), 8U);
    EXPECT_STREQ(jmx_row[1]->string_, "heap");
    EXPECT_EQ(jmx_row[3]->number_, 4711.0);
    EXPECT_STREQ(jmx_row[4]->string_, "vm one");
    // The start time in milliseconds: 1700000000 * 1000 + 999. The 999999 microseconds are cut to
    // 999 milliseconds, not rounded up to the next second.
    EXPECT_EQ(jmx_row[5]->number_, 1700000000999.0);

    EXPECT_EQ(pd_results_get(), nullptr) << "taken groups left the store; the incomplete one waits";
    // Completes group 7. The group becomes available only if its first result was kept through the
    // snapshot.
    store_script("also", 7, "y", 0);
    EXPECT_NE(pd_results_get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(CompressPolledData, PolledCompression, ::testing::Bool());

TEST_F(CollectionCycle, EntryThatCannotBePublishedIsNotCounted) {
    // A data directory under a plain file can be neither made nor renamed.
    const std::string blocked = data_ / "plain-file";
    std::ofstream(blocked) << "x";
    // The plain file itself is set as the data directory, so creating anything below it fails,
    // whatever rights the test runs with.
    settings([&blocked](collect_config& c) { snprintf(c.DataDir, sizeof c.DataDir, "%s", blocked.c_str()); });
    DataCollectorThread thread(std::make_shared<FakeClock>(wall_at(12, 0, 7)));
    const unsigned before = g_new_upload_files.load();
    thread._create_data_snapshot();
    EXPECT_EQ(g_new_upload_files.load(), before);
}

// Entries the collector would see: published or hidden directories and system files.
std::vector<std::string> entries_besides(const std::string& dir, const std::string& filler) {
    std::vector<std::string> out;
    for (const auto& name : sorted_names(dir))
        if (name != filler) out.push_back(name);
    return out;
}

// On a full disk nothing cut short is published, no hidden entry is left behind,
// and the log gets a line or two per file, not one per value.
TEST_F(CollectionCycle, FullDiskPublishesNothingAndLogsBriefly) {
    // The fake wall clock lies before the host's processes started, so polling
    // would log each of them as too young to look at: not what is counted here.
    qn_config_update([](collect_config& c) { c.NIPD = false; });
    // JSON comes first because the second pass switches to JVL and nothing switches back before
    // the test ends. The result is stored inside the loop so that each pass has a polled value to
    // write.
    for (const bool jvl : {false, true}) {
        SCOPED_TRACE(jvl ? "JVL" : "JSON");
        if (jvl) use_jvl(1);
        store_script("disk", 0, "93%", 2);
        std::string log;
        const int status = scratch::run_in_private_mounts([&] {
            if (!varnik_test::mount_full_tmpfs(data_.path())) return 77;
            qn_init_logging(true);
            const unsigned before = g_new_upload_files.load();
            {
                // The inner scope ends the collector before the directory is examined, so its
                // clean-up is part of what is checked. The log has to be copied out while the
                // capture still exists.
                varnik_test::ConsoleCapture console;
                // Whole ticks, so the data file holds every process and outgrows the buffer.
                auto clock = std::make_shared<FakeClock>(wall_at(12, 0, 7));
                DataCollectorThread thread(clock);
                while (clock->wall < wall_at(12, 0, 21)) thread.run_once();
                log = console.text();
            }
            // The filler file is what fills the disk, so it is the one name allowed to remain.
            if (!entries_besides(data_.path(), "filler").empty()) return 3;
            if (g_new_upload_files.load() != before) return 4;
            fprintf(stderr, "%s", log.c_str());  // seen in the test's output when it fails
            return std::count(log.begin(), log.end(), '\n') <= 12 ? 0 : 5;
        });
        // Status 77 means that the full disk could not be set up, which says nothing about the
        // collector, so the test is skipped. TearDown still restores the settings.
        if (status == 77) GTEST_SKIP() << "needs root for a private tmpfs";
        EXPECT_EQ(status, 0) << "3: entries left, 4: counted, 5: log flooded";
    }
    qn_config_update([](collect_config& c) { c.NIPD = true; });
}

TEST_F(CollectionCycle, EntryNameIsHiddenTimeTextEndingInSlash) {
    char buffer[260] = {};
    qn_build_data_file_path(buffer, sizeof buffer);
    const std::string path = buffer;
    const std::string prefix = data_.path() + "/.";
    ASSERT_EQ(path.rfind(prefix, 0), 0U) << path;
    ASSERT_EQ(path.back(), '/');
    // The prefix and the closing slash are taken off before matching, which is safe in length
    // because both were asserted above. The function also creates the directory, as the next check
    // shows.
    EXPECT_TRUE(scratch::full_match(path.substr(prefix.size(), path.size() - prefix.size() - 1), kEntryForm)) << path;
    EXPECT_TRUE(fs::is_directory(path));

    // Too small for any data directory: "/.", the 38 characters of the entry name and the closing
    // slash already make 41, before the directory's own path and the terminating zero.
    char small[40] = {};
    qn_build_data_file_path(small, sizeof small);
    EXPECT_STREQ(small, "") << "a name that does not fit is not cut";
}

// ---- The clean-up at the thread's end.

TEST_F(CollectionCycle, EndOfThreadRemovesOnlyItsOwnUnfinishedDirectories) {
    const std::string d = data_.path() + "/";
    const std::string stamp = "2026-12-21-H12-M00-S00-US000001";
    // The unfinished entry holds both a file and a subdirectory, so the clean-up must remove a
    // whole tree and not just an empty directory.
    fs::create_directories(d + ".varnik-" + stamp + "/inner");
    std::ofstream(d + ".varnik-" + stamp + "/datafile.json") << "{";
    const std::vector<std::string> kept_files = {
        ".varnik-" + stamp + ".sys.json",  // a system file being written
        ".varnik-" + stamp + ".bin",       // log upload files being filled
        ".varnik-" + stamp + "-3.bin",
        ".varnik-active.sys.json",
        ".varnik-2026-12-21-H12-M00-S00-US000002",  // a plain file under a directory's name
    };
    for (const auto& name : kept_files) std::ofstream(d + name) << "x";
    // Two directories that must stay: one hidden but without a time stamp in its name, and one
    // with the stamp but already published.
    fs::create_directories(d + ".varnik-active");
    fs::create_directories(d + "varnik-" + stamp);
    TempDir outside;
    std::ofstream(outside / "keep") << "x";
    // A link whose name fits an unfinished entry and whose target is a directory. The clean-up has
    // to look at the link itself: following it would delete the contents of a directory elsewhere.
    fs::create_directory_symlink(outside.path(), d + ".varnik-2026-12-21-H12-M00-S00-US000003");

    {
        DataCollectorThread thread(std::make_shared<FakeClock>(wall_at(12, 0, 7)));
    }
    EXPECT_FALSE(fs::exists(d + ".varnik-" + stamp));
    for (const auto& name : kept_files) EXPECT_TRUE(fs::exists(d + name)) << name;
    EXPECT_TRUE(fs::is_directory(d + ".varnik-active"));
    EXPECT_TRUE(fs::is_directory(d + "varnik-" + stamp));
    EXPECT_TRUE(fs::is_symlink(d + ".varnik-2026-12-21-H12-M00-S00-US000003"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

}  // namespace

// ---- The cycle as the executor runs it, on the agent's clocks.

TEST_F(CollectionCycle, ExecutorRunsTheCycleAndLeavesOnlyPublishedEntries) {
    settings([](collect_config& c) {
        c.CollectPeriod = 100;  // short periods, so the test sees ticks at once
        c.NIPDPeriod = 30;
    });
    const unsigned before = g_new_upload_files.load();
    g_thread_executor.start();
    // The loop ends as soon as two entries exist. The limit of 10 seconds only bounds a failing
    // run, and it uses the steady clock so that a change of system time cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (published_dirs(data_.path()).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The executor is stopped before the entries and the counter are read, so no tick can publish
    // between the two readings. More than two entries are fine as long as both numbers agree.
    g_thread_executor.stop();
    const size_t published = published_dirs(data_.path()).size();
    EXPECT_GE(published, 2U);
    EXPECT_EQ(g_new_upload_files.load() - before, published);
    EXPECT_FALSE(any_hidden_dir(data_.path()));
}

// ---- What reaches the disk before an entry is published, seen by strace.

namespace {

// The half run under strace: the start-up system file, a JVL entry with
// polled and JMX rows and a JSON entry; then what the data directory holds.
class DISABLED_PublishedFilesChild : public CollectionCycle {};

TEST_F(DISABLED_PublishedFilesChild, WritesASystemFileAndAnEntryOfEachFormat) {
    // Both results are taken by the JVL snapshot, which comes first, so the JSON entry that
    // follows holds just its one data file.
    store_script("disk", 0, "93%", 2);
    store_jmx("heap", -1);
    use_jvl(1);
    const unsigned before = g_new_upload_files.load();
    DataCollectorThread thread(std::make_shared<FakeClock>(wall_at(12, 0, 7)));
    thread._create_data_snapshot();
    settings([](collect_config& c) { c.jvl_output = {}; });
    thread._create_data_snapshot();
    size_t system_files = 0;
    for (const auto& name : sorted_names(data_.path()))
        if (scratch::full_match(name, std::string(kEntryForm) + "\\.sys\\.json")) ++system_files;
    // The counts are printed, not asserted. The child thus passes even when every fsync fails, and
    // the tests that started it compare this line with what they expect.
    printf("entries: published %zu hidden %d counted %u system files %zu\n", published_dirs(data_.path()).size(),
           any_hidden_dir(data_.path()) ? 1 : 0, g_new_upload_files.load() - before, system_files);
}

// Runs that half under strace with the options; its "entries:" line, "" when none.
std::string under_strace(const std::vector<std::string>& options, const std::string& output) {
    // The link gives the full path of the running binary, so it can be started again whatever the
    // first command line or the current directory was.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The leak checker of a sanitizer build cannot run under ptrace.
    std::vector<std::string> args = {"/usr/bin/strace", "-qq", "-s", "4096", "-y", "-o", output, "-E", "ASAN_OPTIONS=detect_leaks=0"};
    // The options must stand before the "--", which ends strace's own arguments. The -y above
    // makes strace print the path of each file descriptor, and read_trace depends on that. Without
    // -f only the child's first thread is traced, which is enough because the child calls the
    // snapshot directly.
    args.insert(args.end(), options.begin(), options.end());
    for (const char* a : {"--", "", "--gtest_filter=DISABLED_PublishedFilesChild.*",
                          "--gtest_also_run_disabled_tests"})
        args.push_back(*a ? a : self);
    // posix_spawn needs writable strings and a null pointer at the end. The pointers refer into
    // args, so args must not change from here until the spawn.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string printed = output + ".stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to the file, from which the "entries:" line is read back. Errors
    // of strace or the child still appear in the output of the calling test.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A child that could not be started, failed or did not finish in 120 seconds gives an empty
    // line, which matches none of the expected ones.
    if (spawned != 0 || varnik_test::wait_child_exit(pid, std::chrono::seconds(120)) != 0) return "";
    std::istringstream lines(varnik_test::read_all(printed));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("entries: ", 0) == 0) return line;
    return "";
}

// strace is installed and may trace a child here (a container may forbid ptrace).
bool strace_usable() {
    // A trial run on /bin/true shows whether tracing is allowed, which the presence of the program
    // alone does not.
    return access("/usr/bin/strace", X_OK) == 0 && system("/usr/bin/strace -qq -o /dev/null /bin/true") == 0;
}

std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Expects a path without a trailing slash: for "/a/b/" the parent would be "/a/b" itself.
// read_trace strips the slash from renamed paths for this reason among others.
std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

// The trace as events: files made, fsyncs that succeeded, renames that succeeded.
struct TraceEvent {
    // The path is the file made or synced, or the old name of a rename. The field "to" is filled
    // for renames only.
    enum Kind { Made, Synced, Renamed } kind;
    std::string path, to;
};

// Groups 0-7 of a match of an extended expression; empty when it does not match.
std::vector<std::string> groups_of(const std::string& line, const char* pattern) {
    regex_t expression;
    // A pattern that does not compile gives the same empty result as a line that does not match.
    if (regcomp(&expression, pattern, REG_EXTENDED) != 0) return {};
    regmatch_t found[8];
    std::vector<std::string> groups;
    // A group that took no part in the match has the offset -1 and yields an empty string, so the
    // others keep their numbers. For "fsync(5</d/x>) = 0" and kSynced, group 1 is "/d/x".
    if (regexec(&expression, line.c_str(), 8, found, 0) == 0)
        for (const regmatch_t& g : found)
            groups.push_back(g.rm_so >= 0 ? line.substr(g.rm_so, g.rm_eo - g.rm_so) : std::string());
    regfree(&expression);
    return groups;
}

std::vector<TraceEvent> read_trace(const std::string& file) {
    // The path is taken from the descriptor that openat returned, in group 2, so it is full even
    // for a name relative to a directory. Failed calls return no descriptor and do not match.
    constexpr const char* kMade =
        R"re(^openat\((AT_FDCWD|[0-9]+<[^>]*>), "[^"]*", [A-Z_|]*O_CREAT[A-Z_|]*, [0-9]+\) *= [0-9]+<([^>]*)>$)re";
    constexpr const char* kSynced = R"re(^fsync\([0-9]+<([^>]*)>\) *= 0$)re";
    constexpr const char* kRenamed = R"re(^rename\("([^"]*)", "([^"]*)"\) *= 0$)re";
    constexpr const char* kRenamedAt =
        R"re(^renameat2?\((AT_FDCWD|[0-9]+<([^>]*)>), "([^"]*)", (AT_FDCWD|[0-9]+<([^>]*)>), "([^"]*)"(, [A-Z_|0-9]+)?\) *= 0$)re";
    // An absolute name, or one relative to AT_FDCWD, for which the directory group is empty, stays
    // as it is. Any other is joined to the directory of its descriptor.
    const auto at = [](const std::string& dir, const std::string& name) {
        return name[0] == '/' || dir.empty() ? name : dir + "/" + name;
    };
    std::vector<TraceEvent> events;
    std::istringstream lines(varnik_test::read_all(file));
    for (std::string line; std::getline(lines, line);) {
        if (const auto g = groups_of(line, kMade); !g.empty()) {
            events.push_back({TraceEvent::Made, g[2], ""});
        } else if (const auto g = groups_of(line, kSynced); !g.empty()) {
            events.push_back({TraceEvent::Synced, g[1], ""});
        } else if (const auto g = groups_of(line, kRenamed); !g.empty()) {
            // The collector's entry paths end in a slash, while the paths that strace prints for
            // descriptors do not. Without the slash a rename can be compared with the sync of the
            // same directory.
            events.push_back({TraceEvent::Renamed, without_trailing_slash(g[1]), without_trailing_slash(g[2])});
        } else if (const auto g = groups_of(line, kRenamedAt); !g.empty()) {
            events.push_back({TraceEvent::Renamed, without_trailing_slash(at(g[2], g[3])), without_trailing_slash(at(g[5], g[6]))});
        }
    }
    return events;
}

// Searches from "from" up to but not including "to". A sync has to lie strictly before the event
// at "to" to count.
bool synced_between(const std::vector<TraceEvent>& events, size_t from, size_t to, const std::string& path) {
    for (size_t i = from; i < to && i < events.size(); ++i)
        if (events[i].kind == TraceEvent::Synced && events[i].path == path) return true;
    return false;
}

// Each publishing rename comes after every file of the entry (or the system
// file itself) and the entry's directory were synced, and the data directory
// is synced after it, before anything else is published.
TEST(PublishedFiles, EveryFileIsOnDiskBeforeItsEntryIsPublishedAndTheNameAfter) {
    if (!strace_usable()) GTEST_SKIP() << "needs strace allowed to trace a child (tools/setup installs it)";
    TempDir trace_dir;
    const std::string trace = trace_dir.path() + "/trace";
    const std::string line = under_strace({"-e", "trace=openat,fsync,rename,renameat,renameat2"}, trace);
    // One system file from the start and one entry in each format. Checking this first makes sure
    // that the trace covers a full, successful run.
    ASSERT_EQ(line, "entries: published 2 hidden 0 counted 2 system files 1");
    const std::vector<TraceEvent> events = read_trace(trace);
    // Positions of the renames that take a hidden name away, in the order they happened. They
    // divide the trace into the windows that the checks below use.
    std::vector<size_t> publishing;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == TraceEvent::Renamed && fs::path(events[i].path).filename().string().rfind(".varnik-", 0) == 0)
            publishing.push_back(i);
    ASSERT_EQ(publishing.size(), 3U) << "the system file and two entries";
    size_t files_checked = 0;
    for (size_t n = 0; n < publishing.size(); ++n) {
        const TraceEvent& rename = events[publishing[n]];
        SCOPED_TRACE(rename.path);
        EXPECT_TRUE(synced_between(events, 0, publishing[n], rename.path)) << "the entry itself before its rename";
        // Only files made below the renamed directory are checked here, and the sync must follow
        // the making. The system file has nothing below it, so the check before this loop covers
        // it.
        for (size_t i = 0; i < publishing[n]; ++i) {
            if (events[i].kind != TraceEvent::Made || events[i].path.rfind(rename.path + "/", 0) != 0) continue;
            EXPECT_TRUE(synced_between(events, i, publishing[n], events[i].path)) << events[i].path;
            ++files_checked;
        }
        // The window ends at the next publishing rename, or at the end of the trace for the last
        // one, so a late sync cannot be credited to an earlier entry.
        const size_t next = n + 1 < publishing.size() ? publishing[n + 1] : events.size();
        EXPECT_TRUE(synced_between(events, publishing[n], next, parent_of(rename.to))) << "the data directory after it";
    }
    // Four files of the JVL entry and one of the JSON entry. The count guards against a pattern
    // that matches nothing, with which the loop above would pass without checking a file.
    EXPECT_EQ(files_checked, 5U) << "s_snap.jvl, processes.gz, polled_data.gz, jmx_data.gz, datafile.json.gz";
}

// A file whose flush to disk fails is never published, and nothing of it is left.
TEST(PublishedFiles, AFailedFsyncPublishesNothing) {
    if (!strace_usable()) GTEST_SKIP() << "needs strace allowed to trace a child (tools/setup installs it)";
    TempDir trace_dir;
    const std::string line =
        under_strace({"-e", "trace=fsync", "-e", "inject=fsync:error=EIO"}, trace_dir.path() + "/trace");
    // strace makes every fsync return EIO. The line must still be there with all counts at zero:
    // an empty one would mean that the child itself had failed.
    EXPECT_EQ(line, "entries: published 0 hidden 0 counted 0 system files 0");
}

}  // namespace
