// The system sample, filled in the order of its fields.
#include "collection/qn_snapshot_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "collection/qn_os.h"
#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_socket_server.h"
#include "foundation/qn_proc_filter.h"
#include "foundation/qn_json.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_time_util.h"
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
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& config = *held;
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

// ---- The socket harvest. Slots are segment memory that the library writes:
// every field goes through the payload accessors, and only while the writer
// word is held. Each report carries what happened since the previous harvest.

namespace {

namespace S = TrackSocketExtended_t;

constexpr uint32_t FD_FREE = 0xFFFFFFFFu;
constexpr uint32_t FD_MARK = 1u << 31;
constexpr uint32_t FLAG_UNIX = 1u << 12;
constexpr uint64_t TEXT_ROOM = 52;  // SockAddr::text

// A bit field of the slot flags word.
struct Bits {
    unsigned shift;
    uint32_t mask;
    uint32_t of(uint32_t flags) const { return (flags >> shift) & mask; }
    uint32_t with(uint32_t flags, uint32_t v) const { return (flags & ~(mask << shift)) | ((v & mask) << shift); }
};
constexpr Bits PROTOCOL{28, 0xF}, STATE{26, 0x3}, LOCAL_KIND{23, 0x7}, PEER_KIND{20, 0x7}, ROLE{18, 0x3},
    ORIGIN{16, 0x3};
enum : uint32_t { TCP = 1, UDP = 2 };
enum : uint32_t { OPEN = 1, CLOSED = 2 };
enum : uint32_t { CLIENT = 1, SERVER = 2 };
constexpr uint32_t BIND_OR_ACCEPT = 2;

void wipe_slot(qn_payload slot) {
    std::memset(slot.p + S::flags.off, 0, slot.len - S::flags.off);
    qn_field_put(slot, S::fd, FD_FREE);
}

// Bits 0-30 of the descriptor word, sign-extended from bit 30.
uint64_t descriptor_of(uint32_t word) {
    int32_t sd = static_cast<int32_t>(word << 1) >> 1;
    return static_cast<uint64_t>(static_cast<int64_t>(sd));
}

int transport_type(uint32_t flags) {
    switch (PROTOCOL.of(flags)) {
    case TCP: return 1;
    case UDP: return 0;
    default: return 3;
    }
}

int role_of(uint32_t flags) {
    if (ROLE.of(flags) == CLIENT) return 0;
    if (ROLE.of(flags) == SERVER) return 1;
    if (PROTOCOL.of(flags) == UDP && ORIGIN.of(flags) == BIND_OR_ACCEPT) return 1;
    return 2;
}

// An exited process leaves its open sockets closed at its exit time.
uint32_t close_at_exit(qn_payload slot, uint32_t flags, qn_payload proc) {
    timeval tv{};
    qn_msecs_to_timeval(qn_field_get(proc, TrackProcess::exittime), &tv);
    qn_field_put(slot, S::close_s, static_cast<uint64_t>(tv.tv_sec));
    qn_field_put(slot, S::close_us, static_cast<uint64_t>(tv.tv_usec));
    flags = STATE.with(flags, CLOSED);
    qn_field_put(slot, S::flags, flags);
    return flags;
}

// Fills the address's own text field; returns the kind, the text and the port.
uint32_t read_address(qn_payload addr, std::string* text, uint16_t* port) {
    char buf[TEXT_ROOM];
    qn_payload room = qn_sub(addr, SockAddr::text.off, TEXT_ROOM);
    std::memcpy(buf, room.p, TEXT_ROOM);
    buf[TEXT_ROOM - 1] = '\0';
    int kind = qn_sock_to_saddr(addr, buf, sizeof buf);
    std::memcpy(room.p, buf, TEXT_ROOM);
    *text = qn_field_text(addr, SockAddr::text);
    *port = static_cast<uint16_t>(qn_field_get(addr, SockAddr::port));
    return static_cast<uint32_t>(kind);
}

void take_counters(TransactionSnapshot& t, qn_payload slot) {
    t.TransRead = qn_field_get(slot, S::rd);
    t.TransSent = qn_field_get(slot, S::wr);
    t.ThreadId = static_cast<uint32_t>(qn_field_get(slot, S::tid));
    t.TotalResponseTime = qn_field_get(slot, S::resp_time);
    t.NumResponses = static_cast<uint32_t>(qn_field_get(slot, S::resp));
    for (qn_field f : {S::rd, S::wr, S::resp_time, S::resp}) qn_field_put(slot, f, 0);
}

// Fills a transaction from one slot in use (descriptor, times, addresses,
// kind, role, counters) and frees the slot once closed; true when it was.
bool harvest_slot(TransactionSnapshot& t, qn_payload slot, uint32_t word, uint32_t flags, qn_payload proc) {
    t.SD = descriptor_of(word);
    t.SockFlags = flags;
    t.TransAcceptTime = _socket_time_adjust(proc, qn_field_get(slot, S::open_s), qn_field_get(slot, S::open_us));

    const bool unix_domain = (flags & FLAG_UNIX) != 0;
    std::string local_text;
    uint32_t kind = read_address(qn_sub(slot, S::LOCAL, SockAddr::SIZE), &local_text, &t.SockPort);
    flags = LOCAL_KIND.with(flags, kind);
    if (!unix_domain) t.SockIP = local_text;
    kind = read_address(qn_sub(slot, S::REMOTE, SockAddr::SIZE), &t.PeerIP, &t.PeerPort);
    flags = PEER_KIND.with(flags, kind);
    qn_field_put(slot, S::flags, flags);
    if (unix_domain) t.Inode = std::strtoull(local_text.c_str(), nullptr, 10);

    t.Type = transport_type(flags);
    t.Socket = role_of(flags);
    take_counters(t, slot);

    const bool closed = STATE.of(flags) == CLOSED;
    t.Open = !closed;
    t.TransCloseTime = 0;
    if (closed) {
        t.TransCloseTime =
            _socket_time_adjust(proc, qn_field_get(slot, S::close_s), qn_field_get(slot, S::close_us));
        wipe_slot(slot);
    }
    t.UnixDomain = unix_domain;
    return closed;
}

bool reported(const TransactionSnapshot& t) {
    if (t.SockPort == 0 && t.PeerPort == 0) return false;
    return agent_utils::qn_source_peer_info(t.SockIP.c_str(), t.SockPort, t.PeerIP.c_str(), t.PeerPort);
}

}  // namespace

uint64_t _socket_time_adjust(qn_payload /*proc*/, uint64_t seconds, uint64_t microseconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>(microseconds);
    return qn_time_convert_to_win_epoch_100ns(tv);
}

bool qn_harvest_socks(ProcessSnapshot& target, qn_payload sockets, qn_payload proc) {
    unsigned free_slots = 0;
    for (uint64_t i = 0; i < S::SLOT_COUNT; ++i) {
        qn_payload slot = qn_socket_slot(sockets, i);
        if (!slot.p) continue;  // a short record: no slot is read beyond its length
        const auto word = static_cast<uint32_t>(qn_field_get(slot, S::fd));
        auto flags = static_cast<uint32_t>(qn_field_get(slot, S::flags));
        if (word == FD_FREE) {
            ++free_slots;
            continue;
        }
        if ((word & FD_MARK) && ROLE.of(flags) == CLIENT) {
            wipe_slot(slot);
            ++free_slots;
            continue;
        }
        if (!target.Running && STATE.of(flags) == OPEN) flags = close_at_exit(slot, flags, proc);
        const uint32_t state = STATE.of(flags);
        if (state != CLOSED && (state != OPEN || !target.Running)) continue;

        target.transactions.emplace_back();
        TransactionSnapshot& t = target.transactions.back();
        if (harvest_slot(t, slot, word, flags, proc)) ++free_slots;
        if (!reported(t)) target.transactions.pop_back();
    }
    return free_slots == S::SLOT_COUNT;
}
