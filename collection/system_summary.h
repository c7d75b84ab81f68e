// The system summary of one summary period: every collect tick's SystemSnapshot
// folded into sums, first and last values, with one summary per disk, disk I/O
// device, processor and network interface seen when the period opened. At the
// boundary calc() turns them into averages, differences and usage percentages
// and report() writes one row with the device rows nested in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection/snapshots.h"

struct _jsonOutFile;
struct jvl_output_t;

// Sample counts are 32 bits wide, so a long period cannot wrap them.
using SampleCount = uint32_t;

class DiskSummary {
public:
    explicit DiskSummary(const DiskSnapshot& snap);
    void update(const DiskSnapshot& snap);
    void calc();
    void report(_jsonOutFile* out) const;

    std::string name;  // mount point
    uint64_t value;    // MB available: sum, average after calc
    SampleCount count = 1;
};

class DiskIOSummary {
public:
    explicit DiskIOSummary(const DiskIOSnapshot& snap);
    void update(const DiskIOSnapshot& snap);
    void calc(uint64_t period_ms);
    void report(_jsonOutFile* out) const;

    std::string name;
    uint64_t io_time_first;      // ms
    uint64_t io_time_last = 0;   // ms
    double weighted_io_time;     // sum, average after calc
    SampleCount count = 1;
    double busy_percent = 0.0;
};

class ProcessorSummary {
public:
    explicit ProcessorSummary(const ProcessorSnapshot& snap);
    void update(const ProcessorSnapshot& snap);
    void calc(uint64_t period_ms);
    void report(_jsonOutFile* out) const;

    std::string name;
    SampleCount count = 1;
    uint64_t busy_first;
    uint64_t busy_last = 0;
    uint64_t total_first;
    uint64_t total_last = 0;
    double usage = 0.0;
};

// The twelve counters of an interface, in the order of NetworkDeviceSnapshot.
struct NetworkCounters {
    uint64_t Recv = 0, Sent = 0, RxErrors = 0, TxErrors = 0, RxDiscards = 0, TxDiscards = 0;
    uint64_t RxUcastPkts = 0, TxUcastPkts = 0, RxMulticastPkts = 0, TxMulticastPkts = 0;
    uint64_t RxBroadcastPkts = 0, TxBroadcastPkts = 0;

    static NetworkCounters of(const NetworkDeviceSnapshot& snap);
};

class NetworkDeviceSummary {
public:
    explicit NetworkDeviceSummary(const NetworkDeviceSnapshot& snap);
    void update(const NetworkDeviceSnapshot& snap);
    void report(_jsonOutFile* out, const jvl_output_t& jvl) const;

    std::string name;
    SampleCount count = 1;
    NetworkCounters first;
    NetworkCounters last;
};

class SystemSummary {
public:
    void init(const SystemSnapshot& snap, uint64_t now);
    void update(const SystemSnapshot& snap);
    void calc(const SystemSnapshot& snap, uint64_t now);
    void report(_jsonOutFile* out, const jvl_output_t& jvl) const;

    SampleCount count = 0;  // 0: not opened
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    uint64_t uptime = 0;
    uint64_t memory = 0;
    uint64_t swap_and_physical = 0;
    uint64_t threads = 0;
    uint64_t page_faults = 0;
    uint64_t process_count = 0;
    double processors = 0.0;
    uint32_t qdepth = 0;
    uint64_t read_bytes = 0;
    uint64_t write_bytes = 0;
    uint64_t net_received = 0;
    uint64_t net_sent = 0;
    uint64_t busy_time = 0;
    double cpu_usage = 0.0;
    uint64_t kernel_first = 0, user_first = 0, idle_first = 0;
    uint64_t total_first = 0;
    std::vector<DiskSummary> disks;
    std::vector<DiskIOSummary> disk_ios;
    std::vector<ProcessorSummary> processor_summaries;
    std::vector<NetworkDeviceSummary> network_devices;

private:
    void _disks_update(const SystemSnapshot& snap);
    void _diskios_update(const SystemSnapshot& snap);
    void _processors_update(const SystemSnapshot& snap);
    void _netdevs_update(const SystemSnapshot& snap);
    void _cpu_usage_calc(const SystemSnapshot& snap);
};
