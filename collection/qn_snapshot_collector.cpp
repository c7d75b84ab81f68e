// The system sample, filled in the order of its fields.
#include "collection/qn_snapshot_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "collection/qn_os.h"
#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_json.h"
#include "foundation/qn_time_lin.h"
#include "polled/qn_polled_data.h"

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

// The address slots hold the socket address as the interface listing gave it;
// 26 is the IPv6 family number of the platform the file describes.
constexpr sa_family_t kFamilyIPv6Alt = 26;

bool slot_family_is(const unsigned char* slot, bool v6) {
    sa_family_t family;
    memcpy(&family, slot, sizeof family);
    return v6 ? family == AF_INET6 || family == kFamilyIPv6Alt : family == AF_INET;
}

void write_addresses(_jsonOutFile* jout, const agent_utils::ifList& e, bool v6) {
    const int n = std::min(e.address_count, static_cast<int>(sizeof e.addresses / sizeof e.addresses[0]));
    for (int i = 0; i < n; ++i) {
        const unsigned char* slot = e.addresses[i];
        if (!slot_family_is(slot, v6)) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (v6) {
            sockaddr_in6 a;
            memcpy(&a, slot, std::min(sizeof a, sizeof e.addresses[i]));
            inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        } else {
            sockaddr_in a;
            memcpy(&a, slot, sizeof a);
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        }
        qn_jsonStringValue(jout, text);
    }
}

}  // namespace

void qn_output_interface_for_system_file(_jsonOutFile* jout, const agent_utils::ifList& e) {
    qn_jsonObjectOpen(jout);
    for (const char* member : {"name", "friendly_name", "description"}) qn_jsonNamedEscapeStringValue(jout, member, e.name);
    const uint64_t speed = static_cast<uint64_t>(static_cast<int64_t>(e.speed)) * 1000000u;
    qn_jsonNamedU64Value(jout, "RxSpeed", speed);
    qn_jsonNamedU64Value(jout, "TxSpeed", speed);
    qn_jsonNamedEscapeStringValue(jout, "physical_address", e.physical_address);
    qn_jsonNamedEscapeStringValue(jout, "oper_status", e.oper_status);
    qn_jsonNamedStringValue(jout, "admin_status", e.up ? "up" : "down");
    qn_jsonNamedU64Value(jout, "connector_present", e.connector_present ? 1 : 0);
    qn_jsonNamedU64Value(jout, "type", static_cast<uint64_t>(e.type));
    qn_jsonMemberName(jout, "IpAddress");
    qn_jsonArrayOpen(jout);
    write_addresses(jout, e, false);
    write_addresses(jout, e, true);
    qn_jsonArrayClose(jout);
    qn_jsonNamedStringValue(jout, "up", e.up ? "1" : "0");
    qn_jsonObjectClose(jout);
}

_jsonOutFile* qn_outputNetworkDataForSystemFile(_jsonOutFile* jout) {
    const int n = agent_utils::qn_get_if_info(nullptr, 0);
    if (n <= 0) return jout;
    std::vector<agent_utils::ifList> records(static_cast<size_t>(n));  // zeroed
    const int filled = std::min(agent_utils::qn_get_if_info(records.data(), n), n);
    qn_jsonMemberName(jout, "NetworkDevice");
    qn_jsonArrayOpen(jout);
    for (int i = 0; i < filled; ++i)
        if (records[static_cast<size_t>(i)].address_count > 0) qn_output_interface_for_system_file(jout, records[static_cast<size_t>(i)]);
    qn_jsonArrayClose(jout);
    return jout;
}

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

// ---- Polled-data and JMX results: taken from the results store once per data
// ---- directory or summary, reported as rows of polled_data and jmx_data.
namespace {

// "YYYY:MM:DD:hh:mm:ss:uuuuuu", UTC.
std::string polled_collect_time(const timeval& start) {
    tm fields{};
    const time_t seconds = start.tv_sec;
    gmtime_r(&seconds, &fields);
    char text[256];
    snprintf(text, sizeof text, "%04d:%02d:%02d:%02d:%02d:%02d:%06ld", fields.tm_year + 1900, fields.tm_mon + 1,
             fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, static_cast<long>(start.tv_usec));
    return text;
}

JmxSnapshot jmx_snapshot_of(const pd_results_t& result) {
    JmxSnapshot snapshot;
    snapshot.name = result.name;
    snapshot.groupid = result.groupid;
    snapshot.pid = static_cast<uint64_t>(result.pid);
    snapshot.vm_name = result.vm_name.value_or("");
    snapshot.time = static_cast<uint64_t>(result.start_time.tv_sec) * 1000 +
                    static_cast<uint64_t>(result.start_time.tv_usec) / 1000;
    snapshot.errorCode = static_cast<uint64_t>(static_cast<int64_t>(result.status));
    snapshot.output = result.output;
    return snapshot;
}

}  // namespace

void _snapshot_add_polled_data(std::vector<PolledDataSnapshot>& polled, const pd_results_t* result) {
    PolledDataSnapshot snapshot;
    snapshot.ec = result->status;
    snapshot.name = result->name;
    snapshot.value = result->output;
    snapshot.groupid = result->groupid;
    snapshot.collect_time = polled_collect_time(result->start_time);
    polled.push_back(std::move(snapshot));
}

void qn_pd_and_jmx_collect(std::vector<PolledDataSnapshot>& polled, std::vector<JmxSnapshot>& jmx) {
    std::unique_ptr<pd_results_t> chain = pd_results_get();
    for (const pd_results_t* result = chain.get(); result; result = result->next_result.get()) {
        if (result->is_jmx)
            jmx.push_back(jmx_snapshot_of(*result));
        else
            _snapshot_add_polled_data(polled, result);
    }
    pd_results_free(std::move(chain));
}

void PolledDataSnapshot::report(_jsonOutFile* out, DatafileFormatType format, const jvl_output_t& jvl) const {
    if (format == eJSON) {
        qn_jsonObjectOpen(out);
        qn_jsonNamedEscapeStringValue(out, "name", name.c_str());
        qn_jsonNamedEscapeStringValue(out, "value", value.c_str());
        qn_jsonNamedSignedValue(out, "ec", ec);
        qn_jsonNamedStringValue(out, "collect_time", collect_time.c_str());
        qn_jsonNamedU64Value(out, "groupid", groupid);
        qn_jsonObjectClose(out);
        return;
    }
    const uint8_t version = jvl.v[8];
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, version);
    qn_jsonEscapeStringValue(out, name.c_str());
    qn_jsonEscapeStringValue(out, value.c_str());
    qn_jsonSignedValue(out, ec);
    qn_jsonStringValue(out, collect_time.c_str());
    if (version != 0) qn_jsonU64Value(out, groupid);
    qn_jsonArrayClose(out);
}

void JmxSnapshot::report(_jsonOutFile* out, const jvl_output_t& jvl) const {
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, jvl.v[9]);
    qn_jsonEscapeStringValue(out, name.c_str());
    qn_jsonU64Value(out, groupid);
    qn_jsonU64Value(out, pid);
    qn_jsonEscapeStringValue(out, vm_name.c_str());
    qn_jsonU64Value(out, time);
    qn_jsonU64Value(out, errorCode);
    qn_jsonEscapeStringValue(out, output.c_str());
    qn_jsonArrayClose(out);
}
