// The socket harvest. Slots are segment memory that the library writes: every
// field goes through the payload accessors, and only while the writer word is
// held. Each report carries what happened since the previous harvest.
#include "exchange/qn_socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collection/snapshots.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_proc_filter.h"
#include "foundation/qn_time_util.h"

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

// Steps 4 to 11 for one slot in use; returns whether the slot became free.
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

bool qn_sock_writer_collector(void* writer) {
    return writer && qn_be::cas32(writer, QN_WRITER_FREE, QN_WRITER_AGENT);
}

uint64_t _socket_time_adjust(qn_payload /*proc*/, uint64_t seconds, uint64_t microseconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>(microseconds);
    return qn_time_convert_to_win_epoch_100ns(tv);
}

namespace {

// The dotted form of an IPv4 address, as inet_ntop writes it, without its
// formatted printing: the socket harvest and the ring reader call it per event.
bool dotted_quad(const uint8_t* a, char* text, size_t size) {
    char out[16];
    char* at = out;
    for (int i = 0; i < 4; ++i) {
        if (i) *at++ = '.';
        const unsigned v = a[i];
        if (v >= 100) *at++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *at++ = static_cast<char>('0' + v / 10 % 10);
        *at++ = static_cast<char>('0' + v % 10);
    }
    *at = '\0';
    if (static_cast<size_t>(at - out) >= size) return false;
    memcpy(text, out, static_cast<size_t>(at - out) + 1);
    return true;
}

}  // namespace

int qn_sock_to_saddr(qn_payload addr, char* text, size_t size) {
    if (!text || size == 0) return 0;
    switch (qn_field_get(addr, SockAddr::family)) {
    case SockAddr::FAMILY_IPV4: {
        qn_payload a = qn_sub(addr, SockAddr::ipv4.off, 4);
        if (!a.p || !dotted_quad(a.p, text, size)) return 0;
        return 1;
    }
    case SockAddr::FAMILY_IPV6: {  // the segment's own value, not the local AF_INET6
        qn_payload a = qn_sub(addr, SockAddr::IPV6, 16);
        if (!a.p || !inet_ntop(AF_INET6, a.p, text, static_cast<socklen_t>(size))) return 0;
        return 2;
    }
    case SockAddr::FAMILY_NAME:
        std::snprintf(text, size, "%s", qn_field_text(addr, SockAddr::name).c_str());
        return 0;
    default: return 0;
    }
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
