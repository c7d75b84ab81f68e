#include "collection/process_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "jvl_text.h"
#include "foundation/json.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "support/console_capture.h"

namespace {


std::vector<const JsonNode*> values(const JsonNode* array) {
    std::vector<const JsonNode*> out;
    for (const JsonNode* n = qn_json_first_child(array); n; n = n->next) out.push_back(n);
    return out;
}

// 2026-12-21 10:00:00 UTC in 100-ns units since 1601.
constexpr uint64_t kAccept = (1797847200ULL + 11644473600ULL) * 10000000ULL;
constexpr uint64_t kT0 = 5000000;  // monotonic ms of the first sample

ProcessSnapshot process(uint64_t cpu_us) {
    ProcessSnapshot p;
    p.Name = "app\"d";
    p.CommandLine = "/usr/bin/appd -x";
    p.Uname = "svc";
    p.Running = true;
    p.PID = 4711;
    p.PPID = 1;
    p.CreateTime = 133000000000000000ULL;
    p.UserTime = cpu_us / 4;
    p.KernelTime = cpu_us - cpu_us / 4;
    p.LibVer = 3;
    p.WorkingSet = 1000;
    p.PrivateMemory = 500;
    return p;
}

ThreadSnapshot thread(uint32_t tid, uint64_t create) {
    ThreadSnapshot t;
    t.TID = tid;
    t.CreateTime = create;
    return t;
}

TransactionSnapshot socket_entry(bool open, uint64_t sent, uint64_t read, uint32_t responses, uint64_t response_time) {
    TransactionSnapshot t;
    t.SD = 9;
    t.TransAcceptTime = kAccept;
    t.TransCloseTime = open ? 0 : kAccept + 30 * 10000000ULL;
    t.Open = open;
    t.SockIP = "10.0.0.1";
    t.SockPort = 8080;
    t.PeerIP = "10.0.0.2";
    t.PeerPort = 51000;
    t.Type = 1;
    t.Socket = 1;
    t.TransSent = sent;
    t.TransRead = read;
    t.NumResponses = responses;
    t.TotalResponseTime = response_time;
    return t;
}

TEST(ProcessRows, SixtySecondsOfCpuGiveTheTenthOfAProcessorShare) {
    ProcessSummary summary;
    ProcessSnapshot first = process(1000000);
    first.FileRead = 100;
    first.SockSends = 7;
    first.files.resize(3);
    summary.init_ps(first, kT0);
    ProcessSnapshot second = process(1600000);
    second.WorkingSet = 3001;
    second.PrivateMemory = 700;
    second.FileRead = 350;
    second.SockSends = 10;
    second.files.resize(4);
    summary.update_ps(second, kT0 + 60000);
    summary.calculate_avg_vals();
    const std::string row = jvl_text([&](_jsonOutFile* out) { summary.report(out); });
    EXPECT_EQ(row,
              "[0,2,4711,1,\"app\\\"d\",\"/usr/bin/appd -x\",\"svc\",3,\"Running\",13300000000000000,0,"
              "60000,0.100000,2000,600,3,250,0,0,0,0,0,0,0,0,3,0,0,0.000000,0,[],[],[],[],[]]");
}

TEST(ProcessRows, ThreadsCountOncePerIdAndStartTime) {
    ProcessSummary summary;
    ProcessSnapshot a = process(0);
    a.threads = {thread(10, 1), thread(11, 1)};
    summary.init_ps(a, kT0);
    ProcessSnapshot b = process(0);
    b.threads = {thread(10, 1), thread(11, 1), thread(10, 2)};  // 10 reused by a later thread
    summary.update_ps(b, kT0 + 60000);
    EXPECT_EQ(summary.thread_keys.size(), 3U);
}

TEST(ProcessRows, SocketOpenThenClosedIsOneRowWithSumsAndItsCloseTime) {
    ProcessSummary summary;
    ProcessSnapshot a = process(0);
    a.transactions = {socket_entry(true, 100, 10, 2, 30)};
    summary.init_ps(a, kT0);
    ProcessSnapshot b = process(0);
    b.transactions = {socket_entry(false, 50, 5, 1, 15)};
    summary.update_ps(b, kT0 + 60000);
    summary.calculate_avg_vals();
    const JsonTree row(qn_json_decode(jvl_text([&](_jsonOutFile* out) { summary.report(out); }).c_str()));
    ASSERT_TRUE(row);
    const auto v = values(row.get());
    ASSERT_EQ(v.size(), 35U);
    EXPECT_EQ(v[20]->number_, 1) << "closed transactions";
    EXPECT_EQ(v[21]->number_, 1) << "seen: closed before the sample plus its entries";
    EXPECT_EQ(v[26]->number_, 45) << "response time";
    EXPECT_EQ(v[27]->number_, 3) << "responses";
    EXPECT_DOUBLE_EQ(v[28]->number_, 15.0);
    const std::string rows = jvl_text([&](_jsonOutFile* out) {
        for (const auto& entry : summary.transactions) entry.second.report(out);
    });
    EXPECT_EQ(rows,
              "[0,\"10.0.0.1\",8080,\"10.0.0.2\",51000,0,1,1,1797847200.000000,1797847230.000000,150,15,3,45,0]");
}

TEST(ProcessRows, OpenSocketWithoutResponsesHasNoCloseTimeAndNoAverage) {
    ProcessSummary summary;
    ProcessSnapshot a = process(0);
    a.transactions = {socket_entry(true, 1, 2, 0, 0)};
    summary.init_ps(a, kT0);
    summary.update_ps(a, kT0 + 60000);
    const JsonTree row(qn_json_decode(jvl_text([&](_jsonOutFile* out) { summary.report(out); }).c_str()));
    ASSERT_TRUE(row);
    const auto v = values(row.get());
    ASSERT_EQ(v.size(), 35U);
    EXPECT_DOUBLE_EQ(v[28]->number_, 0.0);
    const auto transactions = values(v[30]);
    ASSERT_EQ(transactions.size(), 1U);
    const auto t = values(transactions[0]);
    ASSERT_EQ(t.size(), 15U);
    EXPECT_EQ(t[5]->number_, 1) << "open";
    EXPECT_DOUBLE_EQ(t[9]->number_, 0.0) << "close time";
}

TEST(ProcessRows, OneSampleOrSamplesUnderASecondApartWriteNoRow) {
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    ProcessSummary once;
    once.init_ps(process(0), kT0);
    ProcessSummary close_together;
    close_together.init_ps(process(0), kT0);
    close_together.update_ps(process(0), kT0 + 999);
    const std::string rows = jvl_text([&](_jsonOutFile* out) {
        once.report(out);
        close_together.report(out);
    });
    const std::string log = console.text();
    EXPECT_EQ(rows, "");
    EXPECT_NE(log.find("unexpected process summary interval, app\"d, 999.000000, 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("app\"d, 0.0"), std::string::npos) << "a single sample is not logged";
}

// The boundary harvest belongs to the period it closes; the next period opens
// with that sample's first values but none of its socket sums.
TEST(ProcessRows, BoundarySampleDeltasAreCountedInOnePeriodOnly) {
    ProcessSnapshot boundary = process(600000);
    boundary.SockRead = 40;
    boundary.transactions = {socket_entry(false, 100, 10, 2, 30)};
    ProcessSummary ending;
    ending.init_ps(process(0), kT0);
    ending.update_ps(boundary, kT0 + 60000);
    EXPECT_EQ(ending.closed_transactions, 1U);
    EXPECT_EQ(ending.responses, 2U);

    ProcessSummary next;
    next.reopen_ps(boundary, kT0 + 60000);
    ProcessSnapshot later = process(1200000);
    later.SockRead = 90;
    next.update_ps(later, kT0 + 120000);
    EXPECT_EQ(next.cpu_first, 60000U);
    EXPECT_EQ(next.sock_read_first, 40U);
    EXPECT_EQ(next.closed_transactions, 0U);
    EXPECT_EQ(next.responses, 0U);
    EXPECT_EQ(next.response_time, 0U);
    EXPECT_TRUE(next.transactions.empty());
}

}  // namespace
