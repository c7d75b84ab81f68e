#include "collection/system_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "jvl_text.h"
#include "daemon/qn_config.h"
#include "foundation/json.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "support/console_capture.h"

namespace {

ProcessorSnapshot cpu(const char* name, uint64_t kernel, uint64_t user, uint64_t idle) {
    ProcessorSnapshot p;
    p.Name = name;
    p.KernelTime = kernel;
    p.UserTime = user;
    p.IdleTime = idle;
    return p;
}

DiskSnapshot disk(const char* name, uint64_t mb) {
    DiskSnapshot d;
    d.name = name;
    d.value = mb;
    return d;
}

DiskIOSnapshot disk_io(const char* name, uint64_t io_time, uint32_t weighted) {
    DiskIOSnapshot d;
    d.Name = name;
    d.IOTime = io_time;
    d.WeightedIOTime = weighted;
    return d;
}

// Every counter of the interface is base + its position (Recv 0, Sent 1, ... TxBroadcastPkts 11).
NetworkDeviceSnapshot nic(const char* name, uint64_t base) {
    NetworkDeviceSnapshot n;
    n.Name = name;
    uint64_t* counters[] = {&n.Recv,        &n.Sent,        &n.RxErrors,        &n.TxErrors,
                            &n.RxDiscards,  &n.TxDiscards,  &n.RxUcastPkts,     &n.TxUcastPkts,
                            &n.RxMulticastPkts, &n.TxMulticastPkts, &n.RxBroadcastPkts, &n.TxBroadcastPkts};
    for (uint64_t i = 0; i < 12; ++i) *counters[i] = base + i;
    return n;
}

// The samples of 10:03, 10:04 and 10:05 (index 0, 1, 2).
SystemSnapshot sample(int i) {
    SystemSnapshot s;
    s.Memory = 1000 + 10 * i;  // sum 3030, average 1010
    s.SwapAndPhysicalUsed = 2000 + i;
    s.ThreadCount = 300 + i;
    s.PageFaults = 7 * (i + 1);
    s.ProcessCount = 50 + i;
    s.ProcessorQDepth = i;  // 0 + 1 + 2 = 3, average 1
    s.ReadBytes = 10000 + 500 * i;
    s.WriteBytes = 20000 + 700 * i;
    s.Uptime = 3600 + 60 * i;
    s.KernelTime = 1000000 + 30000 * i;
    s.UserTime = 2000000 + 10000 * i;
    s.IdleTime = 5000000 + 60000 * i;  // busy 40,000 of 100,000 per minute
    s.processors = {cpu("Processor0", 500000 + 30000 * i, 1000000, 2500000 + 90000 * i)};
    if (i < 2) s.processors.push_back(cpu("Processor1", 500000, 1000000, 2500000));
    s.disks = {disk("/", 4000 + 3 * i)};
    if (i > 0) s.disks.push_back(disk("/mnt/late", 99));  // mounted during the period
    s.diskIOs = {disk_io("sd0", 50000 + 6000 * i, 10 + i)};
    s.networkDevices = {nic("net0", 100 + 1000 * i)};
    if (i == 0) s.networkDevices.push_back(nic("net1", 5));  // gone after the opening sample
    return s;
}

constexpr uint64_t k1003 = 7000000;  // monotonic ms of the opening sample

SystemSummary three_samples() {
    SystemSummary summary;
    summary.init(sample(0), k1003);
    summary.update(sample(1));
    summary.update(sample(2));
    summary.calc(sample(2), k1003 + 120000);
    return summary;
}

class SystemRows : public ::testing::Test {
protected:
    void SetUp() override { saved_ = *qn_config.snapshot(); }
    void TearDown() override { qn_config_publish(std::make_unique<collect_config>(saved_)); }
    void counters_uploaded(bool on) {
        qn_config_update([on](collect_config& c) { c.EnableInterfaceCountersUploads = on; });
    }
    collect_config saved_{};
};

TEST_F(SystemRows, ThreeSamplesAverageAndDifferFromTheOpeningOne) {
    counters_uploaded(false);
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    const SystemSummary summary = three_samples();
    const std::string row = jvl_text([&](_jsonOutFile* out) { summary.report(out, qn_config->jvl_output); });
    const std::string log = console.text();

    // 24 values: the system's numbers, then disks, disk I/O, processors, interfaces and an empty array.
    // cpu_usage: busy 80,000 of 200,000. Disk I/O busy: 12,000 ms of 120,000 = 10 %.
    // Processor0: busy 60,000 of 240,000 = 25 %; Processor1 vanished after two samples.
    EXPECT_EQ(row,
              "[1,3720,1.666667,1,40.000000,80000,0,0,1010,2001,301,14,51,1000,1400,2000,2000,0,3,"
              "[[0,\"/\",4003,3]],"
              "[[0,\"sd0\",12000,11.000000,10.000000,3]],"
              "[[0,\"Processor0\",60000,25.000000,3],[0,\"Processor1\",0,0.000000,2]],"
              "[[0,\"net0\",2000,2000,2000,2000,2000,2000,2000,2000,2000,2000,2000,2000,3]],"
              "[]]");
    EXPECT_NE(log.find("missing snapshots, net1, 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("/mnt/late"), std::string::npos);
}

TEST_F(SystemRows, InterfaceCountersUploadedAreTheRawLastValuesTransmitFirst) {
    counters_uploaded(true);
    SystemSummary summary = three_samples();
    summary.network_devices.erase(summary.network_devices.begin() + 1, summary.network_devices.end());
    const std::string rows = jvl_text([&](_jsonOutFile* out) { summary.network_devices[0].report(out, qn_config->jvl_output); });
    // Sent, TxErrors, TxDiscards, TxUcast, TxMulticast, TxBroadcast, then the receive counters.
    EXPECT_EQ(rows, "[1,\"net0\",2101,2103,2105,2107,2109,2111,2100,2102,2104,2106,2108,2110,3]");
}

TEST_F(SystemRows, ADiskMountedDuringThePeriodIsSummarisedInTheNextAndAVanishedDiskKeepsItsRow) {
    SystemSummary summary;
    summary.init(sample(1), k1003);  // opens with "/" and "/mnt/late"
    SystemSnapshot without = sample(2);
    without.disks.pop_back();
    summary.update(without);
    summary.calc(without, k1003 + 60000);
    const std::string disks = jvl_text([&](_jsonOutFile* out) {
        qn_jsonArrayOpen(out);
        for (const DiskSummary& d : summary.disks) d.report(out);
        qn_jsonArrayClose(out);
    });
    EXPECT_EQ(disks, "[[0,\"/\",4004,2],[0,\"/mnt/late\",99,1]]");
}

TEST_F(SystemRows, ProcessorTimesThatDidNotAdvanceGiveZeroUsageAndAMessage) {
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    SystemSummary summary;
    summary.init(sample(0), k1003);
    summary.update(sample(0));
    summary.calc(sample(0), k1003 + 60000);
    const std::string log = console.text();
    EXPECT_EQ(summary.cpu_usage, 0.0);
    ASSERT_FALSE(summary.processor_summaries.empty());
    for (const ProcessorSummary& p : summary.processor_summaries) EXPECT_EQ(p.usage, 0.0) << p.name;
    EXPECT_NE(log.find("cannot divide by zero. setting cpu_usage to zero"), std::string::npos) << log;
}

TEST_F(SystemRows, OneSampleWritesNoRowAndDeviceNamesAreEscaped) {
    SystemSummary summary;
    summary.init(sample(0), k1003);
    summary.calc(sample(0), k1003);
    EXPECT_EQ(jvl_text([&](_jsonOutFile* out) { summary.report(out, qn_config->jvl_output); }), "");

    SystemSnapshot quoted = sample(0);
    quoted.disks = {disk("/mnt/a\"b", 10)};
    quoted.diskIOs = {disk_io("sd\"1", 1, 1)};
    SystemSummary named;
    named.init(quoted, k1003);
    named.update(quoted);
    named.calc(quoted, k1003 + 60000);
    const std::string row = jvl_text([&](_jsonOutFile* out) { named.report(out, qn_config->jvl_output); });
    EXPECT_NE(row.find("[[0,\"/mnt/a\\\"b\",10,2]]"), std::string::npos) << row;
    EXPECT_NE(row.find("\"sd\\\"1\""), std::string::npos) << row;
    EXPECT_TRUE(qn_json_validate(row.c_str())) << row;
}

TEST_F(SystemRows, SampleCountsDoNotWrapPastTwoHundredFiftyFive) {
    SystemSummary summary;
    summary.init(sample(0), k1003);
    for (int i = 0; i < 300; ++i) summary.update(sample(0));
    EXPECT_EQ(summary.count, 301U);
    EXPECT_EQ(summary.disks.at(0).count, 301U);
}

}  // namespace
