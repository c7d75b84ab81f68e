#include "polled/qn_polled_data.h"

#include "support/polled_groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const timeval kStart{1614953229, 123};

// Empties the store and the group table around every test, also when it fails.
class ResultsStore : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        pd_results_cleanup();
        varnik_test::clear_polled_groups();
    }
};

int store(const std::string& name, uint64_t groupid, const std::string& output) {
    return pd_results_process(name.c_str(), groupid, output.c_str(), 0, &kStart, 0, nullptr, false);
}

// The taken chain as "name:output" items joined by commas, in chain order.
std::string take() {
    auto chain = pd_results_get();
    std::string text;
    for (const pd_results_t* r = chain.get(); r; r = r->next_result.get())
        text += (text.empty() ? "" : ",") + r->name + ":" + r->output;
    pd_results_free(std::move(chain));
    return text;
}

// A step stores a result, or (name null) takes and expects the chain's text.
struct Step {
    const char* name;
    uint64_t groupid;
    const char* text;
};

struct Sequence {
    const char* what;
    std::vector<Step> steps;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.what; }

class ResultsSequence : public ResultsStore, public ::testing::WithParamInterface<Sequence> {};

TEST_P(ResultsSequence, HandsOverOnlyCompleteGroups) {
    varnik_test::set_polled_groups({{7, 2}, {8, 1}});
    int n = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "step " << n++);
        if (step.name)
            ASSERT_EQ(store(step.name, step.groupid, step.text), 1);
        else
            EXPECT_EQ(take(), step.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultsSequence,
    ::testing::Values(
        Sequence{"NextCycleWaitsInItsOwnNode",
                 {{"A", 7, "1"}, {"A", 7, "2"}, {nullptr, 0, ""}, {"B", 7, "1"}, {nullptr, 0, "B:1,A:1"},
                  {nullptr, 0, ""}, {"B", 7, "2"}, {nullptr, 0, "B:2,A:2"}}},
        Sequence{"NoGroupAtEveryTake",
                 {{"X", 0, "1"}, {"X", 0, "2"}, {"Y", 0, "1"}, {nullptr, 0, "Y:1,X:2,X:1"}, {nullptr, 0, ""},
                  {"X", 0, "3"}, {nullptr, 0, "X:3"}}},
        Sequence{"GroupMissingFromTableNeverCompletes",
                 {{"A", 9, "1"}, {"B", 9, "1"}, {nullptr, 0, ""}, {"A", 9, "2"}, {nullptr, 0, ""}}},
        Sequence{"LaterNodesInFront",
                 {{"A", 7, "1"}, {"C", 8, "1"}, {"B", 7, "1"}, {"Z", 0, "1"}, {nullptr, 0, "Z:1,C:1,B:1,A:1"}}},
        Sequence{"IncompleteGroupStaysAmongComplete",
                 {{"A", 7, "1"}, {"C", 8, "1"}, {nullptr, 0, "C:1"}, {"B", 7, "1"}, {"C", 8, "2"},
                  {nullptr, 0, "C:2,B:1,A:1"}}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ResultsStore, RefusesMissingFieldsAndCopiesTheRest) {
    std::string name = "jmx.heap", output = "42", vm = "app-vm";
    EXPECT_EQ(pd_results_process(nullptr, 0, "o", 0, &kStart, 0, nullptr, false), 0);
    EXPECT_EQ(pd_results_process("n", 0, nullptr, 0, &kStart, 0, nullptr, false), 0);
    EXPECT_EQ(pd_results_process("n", 0, "o", 0, nullptr, 0, nullptr, false), 0);
    ASSERT_EQ(pd_results_process(name.c_str(), 0, output.c_str(), -3, &kStart, 4711, vm.c_str(), true), 1);
    ASSERT_EQ(pd_results_process("script", 0, "out", 1, &kStart, 0, nullptr, false), 1);
    name.assign("changed");
    vm.assign("changed");
    auto chain = pd_results_get();
    ASSERT_TRUE(chain);
    const pd_results_t& script = *chain;
    ASSERT_TRUE(script.next_result);
    const pd_results_t& jmx = *script.next_result;
    EXPECT_FALSE(script.vm_name);
    EXPECT_FALSE(script.is_jmx);
    EXPECT_EQ(jmx.name, "jmx.heap");
    EXPECT_EQ(jmx.vm_name, "app-vm");
    EXPECT_EQ(jmx.pid, 4711);
    EXPECT_EQ(jmx.status, -3);
    EXPECT_TRUE(jmx.is_jmx);
    EXPECT_EQ(jmx.start_time.tv_sec, kStart.tv_sec);
    EXPECT_EQ(jmx.start_time.tv_usec, kStart.tv_usec);
    EXPECT_FALSE(jmx.next_result);
    pd_results_free(std::move(chain));
}

TEST_F(ResultsStore, CleanupEmptiesAndLateResultUsesTheNewTable) {
    varnik_test::set_polled_groups({{7, 2}});
    ASSERT_EQ(store("A", 7, "1"), 1);
    ASSERT_EQ(store("Z", 0, "1"), 1);
    pd_results_cleanup();
    EXPECT_EQ(take(), "");
    varnik_test::set_polled_groups({{7, 1}});
    ASSERT_EQ(store("A", 7, "2"), 1);
    EXPECT_EQ(take(), "A:2");
}

TEST_F(ResultsStore, GroupThatNeverCompletesKeepsOnlyItsNewestNodes) {
    varnik_test::set_polled_groups({{7, 2}});
    for (int i = 0; i < 100; ++i) ASSERT_EQ(store("A", 7, std::to_string(i)), 1);
    // 32 nodes wait; the oldest kept one pairs with the late command.
    ASSERT_EQ(store("B", 7, "late"), 1);
    EXPECT_EQ(take(), "B:late,A:68");
    ASSERT_EQ(store("B", 7, "later"), 1);
    EXPECT_EQ(take(), "B:later,A:69");
}

TEST_F(ResultsStore, CompleteGroupsWaitBeyondTheBound) {
    varnik_test::set_polled_groups({{7, 2}});
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(store("A", 7, std::to_string(i)), 1);
        ASSERT_EQ(store("B", 7, std::to_string(i)), 1);
        expected = "B:" + std::to_string(i) + ",A:" + std::to_string(i) + (expected.empty() ? "" : ",") + expected;
    }
    EXPECT_EQ(take(), expected);
}

TEST_F(ResultsStore, LongChainIsFreedWithoutRecursion) {
    for (int i = 0; i < 300000; ++i) ASSERT_EQ(store("X", 0, "v"), 1);
    auto chain = pd_results_get();
    ASSERT_TRUE(chain);
    pd_results_free(std::move(chain));
    EXPECT_EQ(take(), "");
}

// Producers store complete cycles of their own group while one consumer takes;
// every result arrives once and each group's results arrive together.
TEST_F(ResultsStore, ConcurrentProducersAndOneConsumer) {
    constexpr int kGroups = 4, kCycles = 400, kUngrouped = 400;
    varnik_test::set_polled_groups({{10, 2}, {11, 2}, {12, 2}, {13, 2}});
    std::vector<std::thread> producers;
    for (int g = 0; g < kGroups; ++g)
        producers.emplace_back([g] {
            for (int i = 0; i < kCycles; ++i) {
                store("a", 10 + g, std::to_string(i));
                store("b", 10 + g, std::to_string(i));
            }
        });
    producers.emplace_back([] {
        for (int i = 0; i < kUngrouped; ++i) store("z", 0, std::to_string(i));
    });

    std::vector<std::vector<int>> cycles_seen(kGroups, std::vector<int>(kCycles, 0));
    int ungrouped = 0, total = 0, unpaired = 0;
    const int expected = kGroups * kCycles * 2 + kUngrouped;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (total < expected && std::chrono::steady_clock::now() < deadline) {
        auto chain = pd_results_get();
        for (const pd_results_t* r = chain.get(); r; r = r->next_result.get()) {
            ++total;
            if (r->groupid == 0) {
                ++ungrouped;
                continue;
            }
            // A node's chain is newest first: each b is followed by the a of its cycle.
            const pd_results_t* a = r->next_result.get();
            if (r->name != "b" || !a || a->name != "a" || a->output != r->output || a->groupid != r->groupid) {
                ++unpaired;
                continue;
            }
            ++cycles_seen[r->groupid - 10][std::stoi(r->output)];
            ++total;
            r = a;
        }
        pd_results_free(std::move(chain));
        std::this_thread::yield();
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, expected);
    EXPECT_EQ(unpaired, 0);
    EXPECT_EQ(ungrouped, kUngrouped);
    for (int g = 0; g < kGroups; ++g)
        for (int i = 0; i < kCycles; ++i) EXPECT_EQ(cycles_seen[g][i], 1) << "group " << g << " cycle " << i;
    EXPECT_EQ(take(), "");
}

}  // namespace
