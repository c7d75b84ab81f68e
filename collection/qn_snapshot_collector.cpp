// The system sample, filled in the order of its fields.
#include "collection/qn_snapshot_collector.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "collection/qn_os.h"
#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_time_lin.h"

namespace {

constexpr const char* kOS = "Solaris";
constexpr const char* kVersion = "0.182.0";
constexpr const char* kBuild = "98a03621";

void collect_host_figures(SystemSnapshot& snap) {
    agent_utils::sysprocinfo info;
    agent_utils::qn_os_get_sysinfo(&info);
    snap.LoadAverage = info.loadavg;
    snap.ProcessCount = info.processes;
    snap.ThreadCount = info.threads;
    snap.PageFaults = static_cast<uint32_t>(info.majflt);
    snap.ProcessorQDepth = static_cast<uint32_t>(agent_utils::qn_os_get_processorqdepth());
    snap.Memory = static_cast<uint64_t>(agent_utils::qn_os_memoryUsed());
    snap.SwapAndPhysicalUsed = agent_utils::qn_os_get_swap(false) * 1024 + snap.Memory;
}

NetworkDeviceSnapshot device_of(const agent_utils::ifList& e) {
    NetworkDeviceSnapshot d;
    d.Name = e.name;
    d.Recv = e.rbytes;
    d.Sent = e.obytes;
    d.RxErrors = e.ierrors;
    d.TxErrors = e.oerrors;
    d.RxDiscards = e.rx_discards;
    d.TxDiscards = e.tx_discards;
    d.RxUcastPkts = e.rx_ucast;
    d.TxUcastPkts = e.tx_ucast;
    d.RxMulticastPkts = e.multircv;
    d.TxMulticastPkts = e.multixmt;
    d.RxBroadcastPkts = e.brdcstrcv;
    d.TxBroadcastPkts = e.brdcstxmt;
    d.status = e.up ? 1 : 2;
    return d;
}

// Interfaces without an address (an unconfigured link) are not reported.
void collect_network_devices(SystemSnapshot& snap) {
    const int n = agent_utils::qn_get_if_info(nullptr, 0);
    if (n <= 0) return;
    std::vector<agent_utils::ifList> records(static_cast<size_t>(n));  // zeroed
    const int filled = agent_utils::qn_get_if_info(records.data(), n);
    const int usable = filled < n ? filled : n;
    for (int i = 0; i < usable; ++i)
        if (records[i].address_count > 0) snap.networkDevices.push_back(device_of(records[i]));
}

template <size_t N>
std::string fixed_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

std::string seconds_since_1970() {
    char text[24];
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(::time(nullptr)));
    return text;
}

// The previous sample's time lives in segment 'X', so the interval spans a
// restart of the agent while the segment stays.
uint64_t microseconds_since_previous_sample() {
    const uint64_t now = qni_time_monotonic_100ns() / 10;
    void* word = qn_lastAgentShmHarvestTimeAddr();
    if (!word) return 0;
    const uint64_t previous = qn_be::get64(word);
    qn_be::put64(word, now);
    // A word ahead of our clock (written from another clock) gives no interval rather than a wrapped one.
    return previous != 0 && previous <= now ? now - previous : 0;
}

}  // namespace

void qn_system_snapshot_collect(SystemSnapshot& snap) {
    const collect_config& config = *qn_config;
    snap.CollectorID = fixed_text(config.CollectorID);
    snap.OS = kOS;
    snap.OSType = kOS;
    snap.HostName = fixed_text(config.hostname);
    snap.Version = kVersion;
    snap.Build = kBuild;
    qn_os_populate_disks(snap);
    qn_os_populate_disk_ios(snap);
    snap.Name = "SYSTEM";
    qn_os_populate_cpus(snap);
    collect_host_figures(snap);
    collect_network_devices(snap);
    snap.ReadBytes = 0;
    snap.WriteBytes = 0;
    snap.time = seconds_since_1970();
    snap.Uptime = static_cast<uint64_t>(agent_utils::qn_os_get_uptime());
    snap.CollectionDurationInUs = microseconds_since_previous_sample();
}
