#include "collection/system_summary.h"

#include <initializer_list>

#include "daemon/qn_config.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"

namespace {

void numbers(_jsonOutFile* out, std::initializer_list<uint64_t> values) {
    for (uint64_t v : values) qn_jsonU64Value(out, v);
}

// A device that vanished right after the period opened has too few samples for a row.
bool has_samples(const std::string& name, SampleCount count) {
    if (count >= 2) return true;
    qn_log(2, 0, "missing snapshots, %s, %u", name.c_str(), count);
    return false;
}

// Each summary takes the first entry of the same name; entries without a
// summary appeared during the period and wait for the next one.
template <class Summary, class Snapshot, class NameOf>
void match_by_name(std::vector<Summary>& summaries, const std::list<Snapshot>& entries, NameOf name_of) {
    for (Summary& summary : summaries) {
        for (const Snapshot& entry : entries) {
            if (name_of(entry) != summary.name) continue;
            summary.update(entry);
            break;
        }
    }
}

template <class Summary, class Snapshot>
void open_each(std::vector<Summary>& summaries, const std::list<Snapshot>& entries) {
    summaries.clear();
    summaries.reserve(entries.size());
    for (const Snapshot& entry : entries) summaries.emplace_back(entry);
}

template <class Summary>
void report_rows(_jsonOutFile* out, const std::vector<Summary>& summaries) {
    qn_jsonArrayOpen(out);
    for (const Summary& summary : summaries) summary.report(out);
    qn_jsonArrayClose(out);
}

}  // namespace

// ---- Disks.

DiskSummary::DiskSummary(const DiskSnapshot& snap) : name(snap.name), value(snap.value) {}

void DiskSummary::update(const DiskSnapshot& snap) {
    value += snap.value;
    ++count;
}

void DiskSummary::calc() { value /= count; }

// Written even with one sample: a disk that went away keeps its row.
void DiskSummary::report(_jsonOutFile* out) const {
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 0);
    qn_jsonEscapeStringValue(out, name.c_str());
    numbers(out, {value, count});
    qn_jsonArrayClose(out);
}

// ---- Disk I/O.

DiskIOSummary::DiskIOSummary(const DiskIOSnapshot& snap)
    : name(snap.Name), io_time_first(snap.IOTime), weighted_io_time(snap.WeightedIOTime) {}

void DiskIOSummary::update(const DiskIOSnapshot& snap) {
    ++count;
    io_time_last = snap.IOTime;
    weighted_io_time += snap.WeightedIOTime;
}

void DiskIOSummary::calc(uint64_t period_ms) {
    if (count < 2) return;
    weighted_io_time /= count;
    // Single precision, as the platform's figures were always computed.
    const float busy = static_cast<float>(io_time_last - io_time_first) * 100.0f / static_cast<float>(period_ms);
    busy_percent = static_cast<double>(busy);
}

void DiskIOSummary::report(_jsonOutFile* out) const {
    if (!has_samples(name, count)) return;
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 0);
    qn_jsonEscapeStringValue(out, name.c_str());
    qn_jsonU64Value(out, io_time_last - io_time_first);
    qn_jsonDoubleValue(out, weighted_io_time);
    qn_jsonDoubleValue(out, busy_percent);
    qn_jsonU64Value(out, count);
    qn_jsonArrayClose(out);
}

// ---- Processors.

ProcessorSummary::ProcessorSummary(const ProcessorSnapshot& snap)
    : name(snap.Name), busy_first(snap.KernelTime + snap.UserTime), total_first(busy_first + snap.IdleTime) {}

void ProcessorSummary::update(const ProcessorSnapshot& snap) {
    ++count;
    busy_last = snap.KernelTime + snap.UserTime;
    total_last = busy_last + snap.IdleTime;
}

void ProcessorSummary::calc(uint64_t /*period_ms*/) {
    if (count < 2) return;
    if (total_last == total_first) {
        usage = 0.0;
        return;
    }
    const long double busy = busy_last - busy_first;
    const long double total = total_last - total_first;
    usage = static_cast<double>(busy / total * 100.0L);
}

void ProcessorSummary::report(_jsonOutFile* out) const {
    if (!has_samples(name, count)) return;
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 0);
    qn_jsonEscapeStringValue(out, name.c_str());
    qn_jsonU64Value(out, busy_last - busy_first);
    qn_jsonDoubleValue(out, usage);
    qn_jsonU64Value(out, count);
    qn_jsonArrayClose(out);
}

// ---- Network interfaces.

NetworkCounters NetworkCounters::of(const NetworkDeviceSnapshot& s) {
    return {s.Recv,        s.Sent,        s.RxErrors,        s.TxErrors,        s.RxDiscards,      s.TxDiscards,
            s.RxUcastPkts, s.TxUcastPkts, s.RxMulticastPkts, s.TxMulticastPkts, s.RxBroadcastPkts, s.TxBroadcastPkts};
}

NetworkDeviceSummary::NetworkDeviceSummary(const NetworkDeviceSnapshot& snap)
    : name(snap.Name), first(NetworkCounters::of(snap)) {}

void NetworkDeviceSummary::update(const NetworkDeviceSnapshot& snap) {
    ++count;
    last = NetworkCounters::of(snap);
}

namespace {

// The counters of a row: transmit before receive.
constexpr uint64_t NetworkCounters::*kRowCounters[] = {
    &NetworkCounters::Sent,        &NetworkCounters::TxErrors,        &NetworkCounters::TxDiscards,
    &NetworkCounters::TxUcastPkts, &NetworkCounters::TxMulticastPkts, &NetworkCounters::TxBroadcastPkts,
    &NetworkCounters::Recv,        &NetworkCounters::RxErrors,        &NetworkCounters::RxDiscards,
    &NetworkCounters::RxUcastPkts, &NetworkCounters::RxMulticastPkts, &NetworkCounters::RxBroadcastPkts,
};

}  // namespace

// With interface counter uploads on, the raw counters of the last sample; off, the period's differences.
void NetworkDeviceSummary::report(_jsonOutFile* out, const jvl_output_t& /*jvl*/) const {
    if (!has_samples(name, count)) return;
    const bool raw = qn_config->EnableInterfaceCountersUploads;
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, raw ? 1 : 0);
    qn_jsonEscapeStringValue(out, name.c_str());
    for (uint64_t NetworkCounters::*counter : kRowCounters)
        qn_jsonU64Value(out, raw ? last.*counter : last.*counter - first.*counter);
    qn_jsonU64Value(out, count);
    qn_jsonArrayClose(out);
}

// ---- The system.

void SystemSummary::init(const SystemSnapshot& snap, uint64_t now) {
    count = 1;
    start_ms = now;
    memory = snap.Memory;
    swap_and_physical = snap.SwapAndPhysicalUsed;
    threads = snap.ThreadCount;
    page_faults = snap.PageFaults;
    process_count = snap.ProcessCount;
    qdepth = snap.ProcessorQDepth;
    processors = static_cast<double>(snap.processors.size());
    read_bytes = snap.ReadBytes;
    write_bytes = snap.WriteBytes;
    net_received = net_sent = 0;
    kernel_first = snap.KernelTime;
    user_first = snap.UserTime;
    idle_first = snap.IdleTime;
    total_first = kernel_first + user_first + idle_first;
    open_each(disks, snap.disks);
    open_each(disk_ios, snap.diskIOs);
    open_each(processor_summaries, snap.processors);
    open_each(network_devices, snap.networkDevices);
}

void SystemSummary::update(const SystemSnapshot& snap) {
    if (count == 0) return;
    ++count;
    memory += snap.Memory;
    swap_and_physical += snap.SwapAndPhysicalUsed;
    threads += snap.ThreadCount;
    page_faults += snap.PageFaults;
    process_count += snap.ProcessCount;
    qdepth += snap.ProcessorQDepth;
    processors += static_cast<double>(snap.processors.size());
    _disks_update(snap);
    _diskios_update(snap);
    _processors_update(snap);
    _netdevs_update(snap);
}

void SystemSummary::_disks_update(const SystemSnapshot& snap) {
    match_by_name(disks, snap.disks, [](const DiskSnapshot& d) -> const std::string& { return d.name; });
}

void SystemSummary::_diskios_update(const SystemSnapshot& snap) {
    match_by_name(disk_ios, snap.diskIOs, [](const DiskIOSnapshot& d) -> const std::string& { return d.Name; });
}

void SystemSummary::_processors_update(const SystemSnapshot& snap) {
    match_by_name(processor_summaries, snap.processors,
                  [](const ProcessorSnapshot& p) -> const std::string& { return p.Name; });
}

void SystemSummary::_netdevs_update(const SystemSnapshot& snap) {
    match_by_name(network_devices, snap.networkDevices,
                  [](const NetworkDeviceSnapshot& n) -> const std::string& { return n.Name; });
}

void SystemSummary::calc(const SystemSnapshot& snap, uint64_t now) {
    qn_log(4, 0, "time %llu, count %u", static_cast<unsigned long long>(now), count);
    if (count < 2) return;
    write_bytes = snap.WriteBytes - write_bytes;
    read_bytes = snap.ReadBytes - read_bytes;
    memory /= count;
    swap_and_physical /= count;
    threads /= count;
    page_faults /= count;
    process_count /= count;
    qdepth /= count;
    processors /= count;
    uptime = snap.Uptime;
    end_ms = now;
    for (DiskSummary& d : disks) d.calc();
    for (DiskIOSummary& d : disk_ios) d.calc(end_ms - start_ms);
    for (ProcessorSummary& p : processor_summaries) p.calc(end_ms - start_ms);
    for (const NetworkDeviceSummary& n : network_devices) {
        if (n.count < 2) continue;
        net_received += n.last.Recv - n.first.Recv;
        net_sent += n.last.Sent - n.first.Sent;
    }
    _cpu_usage_calc(snap);
}

void SystemSummary::_cpu_usage_calc(const SystemSnapshot& snap) {
    busy_time = (snap.KernelTime - kernel_first) + (snap.UserTime - user_first);
    const uint64_t total = snap.KernelTime + snap.UserTime + snap.IdleTime - total_first;
    if (total == 0) {
        qn_log(2, 0, "cannot divide by zero. setting cpu_usage to zero");
        cpu_usage = 0.0;
        return;
    }
    cpu_usage = static_cast<double>(static_cast<long double>(busy_time) / total * 100.0L);
}

void SystemSummary::report(_jsonOutFile* out, const jvl_output_t& jvl) const {
    if (count < 2) return;
    qn_jsonArrayOpen(out);
    numbers(out, {1, uptime});
    qn_jsonDoubleValue(out, processors);
    qn_jsonU64Value(out, qdepth);
    qn_jsonDoubleValue(out, cpu_usage);
    numbers(out, {busy_time, 0, 0, memory, swap_and_physical, threads, page_faults, process_count, read_bytes,
                  write_bytes, net_received, net_sent, 0, count});
    report_rows(out, disks);
    report_rows(out, disk_ios);
    report_rows(out, processor_summaries);
    qn_jsonArrayOpen(out);
    for (const NetworkDeviceSummary& n : network_devices) n.report(out, jvl);
    qn_jsonArrayClose(out);
    qn_jsonArrayOpen(out);  // no further device kinds
    qn_jsonArrayClose(out);
    qn_jsonArrayClose(out);
}
