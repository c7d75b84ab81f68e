// The socket harvest on SOCKETS payloads that the record writer fills: the
// deltas and the slot reset, closing and freeing, roles and types, address
// kinds (family 26 is IPv6), the port rule, and the writer word.
#include "exchange/qn_socket_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "collection/qn_snapshot_collector.h"
#include "collection/snapshots.h"
#include "exchange/qn_tlv.h"
#include "recwriter.h"

namespace {

using recwriter::SocketSlot;
using recwriter::SockEnd;

constexpr uint64_t kOpenS = 1700000000, kOpenUs = 250000;
constexpr uint64_t kWin1970 = 116444736000000000ull;

SockEnd v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return {2, port, {a, b, c, d}, ""}; }
SockEnd v6(uint8_t last, uint16_t port) {
    std::vector<uint8_t> a{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    return {26, port, a, ""};
}
SockEnd named(const std::string& name, uint16_t port = 0) { return {0xDEAD, port, {}, name}; }

SocketSlot tcp_client(uint32_t state) {
    SocketSlot s;
    s.fd = 7;
    s.flags = recwriter::S_TCP | state | recwriter::S_CLIENT | recwriter::S_CONNECT;
    s.rd = 100;
    s.wr = 50;
    s.tid = 0x100000007ull;
    s.local = v4(10, 1, 2, 3, 40000);
    s.remote = v4(192, 0, 2, 10, 80);
    s.open_s = kOpenS;
    s.open_us = kOpenUs;
    s.resp_time = 1234;
    s.resp = 3;
    return s;
}

uint64_t win(uint64_t s, uint64_t us) { return s * 10000000 + us * 10 + kWin1970; }

// A SOCKETS payload and the process record of its process.
struct Sockets {
    std::vector<uint8_t> bytes = recwriter::sockets_payload();
    std::vector<uint8_t> proc = recwriter::proc_payload(4242, 1, 0, "worker", "worker -x", 0, 0, 112);
    ProcessSnapshot target;
    Sockets() { target.Running = true; }

    qn_payload view() { return {bytes.data(), bytes.size()}; }
    void put(size_t i, const SocketSlot& s) { recwriter::write_socket_slot(bytes.data(), i, s); }
    SocketSlot slot(size_t i) const { return recwriter::read_socket_slot(bytes.data(), i); }
    void exited_at(uint64_t us_since_1601) {
        recwriter::wr64(&proc[0x160], us_since_1601);
        target.Running = false;
    }
    bool harvest() { return qn_harvest_socks(target, view(), {proc.data(), proc.size()}); }
};

TEST(SocketHarvest, OpenClientSlotGivesDeltasAndIsResetWithFamilyBits) {
    Sockets s;
    s.put(0, tcp_client(recwriter::S_OPEN));
    EXPECT_FALSE(s.harvest());
    ASSERT_EQ(s.target.transactions.size(), 1u);
    const TransactionSnapshot& t = s.target.transactions.front();
    EXPECT_TRUE(t.Open);
    EXPECT_EQ(t.TransRead, 100u);
    EXPECT_EQ(t.TransSent, 50u);
    EXPECT_EQ(t.Type, 1);
    EXPECT_EQ(t.Socket, 0);
    EXPECT_EQ(t.SockIP, "10.1.2.3");
    EXPECT_EQ(t.SockPort, 40000);
    EXPECT_EQ(t.PeerIP, "192.0.2.10");
    EXPECT_EQ(t.PeerPort, 80);
    EXPECT_EQ(t.ThreadId, 7u);
    EXPECT_EQ(t.SD, 7u);
    EXPECT_EQ(t.NumResponses, 3u);
    EXPECT_EQ(t.TotalResponseTime, 1234u);
    EXPECT_EQ(t.TransAcceptTime, win(kOpenS, kOpenUs));
    EXPECT_EQ(t.TransCloseTime, 0u);
    EXPECT_EQ(t.SockFlags, tcp_client(recwriter::S_OPEN).flags);  // as found, before the family bits

    SocketSlot after = s.slot(0);
    EXPECT_EQ(after.rd, 0u);
    EXPECT_EQ(after.wr, 0u);
    EXPECT_EQ(after.resp, 0u);
    EXPECT_EQ(after.resp_time, 0u);
    EXPECT_EQ((after.flags >> 23) & 7, 1u);
    EXPECT_EQ((after.flags >> 20) & 7, 1u);
    EXPECT_EQ(after.local_text, "10.1.2.3");
    EXPECT_EQ(after.remote_text, "192.0.2.10");

    s.target.transactions.clear();
    EXPECT_FALSE(s.harvest());
    ASSERT_EQ(s.target.transactions.size(), 1u);
    EXPECT_EQ(s.target.transactions.front().TransRead, 0u);
    EXPECT_EQ(s.target.transactions.front().TransSent, 0u);
}

TEST(SocketHarvest, ClosedSlotIsReportedOnceThenFree) {
    Sockets s;
    SocketSlot closed = tcp_client(recwriter::S_CLOSED);
    closed.close_s = kOpenS + 5;
    closed.close_us = 7;
    s.put(3, closed);
    EXPECT_TRUE(s.harvest());
    ASSERT_EQ(s.target.transactions.size(), 1u);
    EXPECT_FALSE(s.target.transactions.front().Open);
    EXPECT_EQ(s.target.transactions.front().TransCloseTime, win(kOpenS + 5, 7));
    EXPECT_EQ(s.slot(3).fd, 0xFFFFFFFFu);
    EXPECT_EQ(s.slot(3).flags, 0u);
    s.target.transactions.clear();
    EXPECT_TRUE(s.harvest());
    EXPECT_TRUE(s.target.transactions.empty());
}

TEST(SocketHarvest, ExitedProcessClosesItsOpenSlotAtItsExitTime) {
    Sockets s;
    s.put(0, tcp_client(recwriter::S_OPEN));
    const uint64_t exit_us = (kOpenS + 9 + 11644473600ull) * 1000000 + 42;
    s.exited_at(exit_us);
    EXPECT_TRUE(s.harvest());
    ASSERT_EQ(s.target.transactions.size(), 1u);
    const TransactionSnapshot& t = s.target.transactions.front();
    EXPECT_FALSE(t.Open);
    EXPECT_EQ(t.TransCloseTime, win(kOpenS + 9, 42));
    EXPECT_EQ((t.SockFlags >> 26) & 3, 2u);
    EXPECT_EQ(s.slot(0).fd, 0xFFFFFFFFu);
}

// One slot's fate, by its kind.
struct SlotCase {
    const char* name;
    std::function<SocketSlot()> slot;
    bool running;
    bool all_free;                                       // the harvest's result
    std::function<void(const ProcessSnapshot&)> report;  // null: nothing reported
    std::function<void(const SocketSlot&)> after;
};

const SlotCase kSlotCases[] = {
    {"both ports 0: counters cleared, no transaction",
     [] {
         SocketSlot s = tcp_client(recwriter::S_OPEN);
         s.local.port = s.remote.port = 0;
         return s;
     },
     true, false, nullptr, [](const SocketSlot& a) { EXPECT_EQ(a.rd + a.wr, 0u); }},
    {"both ports 0 and closed: freed, no transaction",
     [] {
         SocketSlot s = tcp_client(recwriter::S_CLOSED);
         s.local.port = s.remote.port = 0;
         return s;
     },
     true, true, nullptr, [](const SocketSlot& a) { EXPECT_EQ(a.fd, 0xFFFFFFFFu); }},
    {"state 3: untouched and not free",
     [] { return tcp_client(recwriter::S_STATE3); }, true, false, nullptr,
     [](const SocketSlot& a) {
         EXPECT_EQ(a.rd, 100u);
         EXPECT_EQ(a.flags, tcp_client(recwriter::S_STATE3).flags);
     }},
    {"state 0 of an exited process: untouched",
     [] { return tcp_client(0); }, false, false, nullptr, [](const SocketSlot& a) { EXPECT_EQ(a.rd, 100u); }},
    {"marked client descriptor: wiped without a report",
     [] {
         SocketSlot s = tcp_client(recwriter::S_OPEN);
         s.fd = 0x80000009u;
         return s;
     },
     true, true, nullptr,
     [](const SocketSlot& a) {
         EXPECT_EQ(a.fd, 0xFFFFFFFFu);
         EXPECT_EQ(a.rd, 0u);
     }},
    {"UDP bound without a role is a server",
     [] {
         SocketSlot s = tcp_client(recwriter::S_OPEN);
         s.flags = recwriter::S_UDP | recwriter::S_OPEN | recwriter::S_BIND;
         return s;
     },
     true, false,
     [](const ProcessSnapshot& p) {
         EXPECT_EQ(p.transactions.front().Socket, 1);
         EXPECT_EQ(p.transactions.front().Type, 0);
     },
     nullptr},
    {"TCP server; an unknown protocol has type 3",
     [] {
         SocketSlot s = tcp_client(recwriter::S_OPEN);
         s.flags = (5u << 28) | recwriter::S_OPEN | recwriter::S_SERVER;
         return s;
     },
     true, false,
     [](const ProcessSnapshot& p) {
         EXPECT_EQ(p.transactions.front().Socket, 1);
         EXPECT_EQ(p.transactions.front().Type, 3);
     },
     nullptr},
    {"negative descriptor is sign-extended from bit 30",
     [] {
         SocketSlot s = tcp_client(recwriter::S_OPEN);
         s.fd = 0x7FFFFFFEu;
         return s;
     },
     true, false, [](const ProcessSnapshot& p) { EXPECT_EQ(static_cast<int64_t>(p.transactions.front().SD), -2); },
     nullptr},
    {"IPv6 is family 26",
     [] {
         SocketSlot s = tcp_client(recwriter::S_OPEN);
         s.local = v6(1, 50000);
         s.remote = v6(2, 443);
         return s;
     },
     true, false,
     [](const ProcessSnapshot& p) {
         EXPECT_EQ(p.transactions.front().SockIP, "2001:db8::1");
         EXPECT_EQ(p.transactions.front().PeerIP, "2001:db8::2");
     },
     [](const SocketSlot& a) {
         EXPECT_EQ((a.flags >> 23) & 7, 2u);
         EXPECT_EQ((a.flags >> 20) & 7, 2u);
         EXPECT_EQ(a.remote_text, "2001:db8::2");
     }},
    {"family 10 is not IPv6 here: kind 0, no text",
     [] {
         SocketSlot s = tcp_client(recwriter::S_OPEN);
         s.remote = v6(2, 443);
         s.remote.family = 10;
         return s;
     },
     true, false,
     [](const ProcessSnapshot& p) {
         EXPECT_EQ(p.transactions.front().PeerIP, "");
         EXPECT_EQ(p.transactions.front().TransRead, 100u);
     },
     [](const SocketSlot& a) { EXPECT_EQ((a.flags >> 20) & 7, 0u); }},
    {"Unix-domain socket: inode from the local name, no local address",
     [] {
         SocketSlot s = tcp_client(recwriter::S_CLOSED);
         s.flags |= recwriter::S_UNIX;
         s.local = named("4711");
         s.remote = named("/run/app.sock", 1);
         return s;
     },
     true, true,
     [](const ProcessSnapshot& p) {
         const TransactionSnapshot& t = p.transactions.front();
         EXPECT_EQ(t.Inode, 4711u);
         EXPECT_TRUE(t.UnixDomain);
         EXPECT_EQ(t.SockIP, "");
         EXPECT_EQ(t.PeerIP, "/run/app.sock");
     },
     nullptr},
};

TEST(SocketHarvest, SlotKinds) {
    for (const SlotCase& c : kSlotCases) {
        SCOPED_TRACE(c.name);
        Sockets s;
        if (!c.running) s.exited_at(13000000000000000ull);
        s.put(5, c.slot());
        EXPECT_EQ(s.harvest(), c.all_free);
        if (c.report) {
            ASSERT_EQ(s.target.transactions.size(), 1u);
            c.report(s.target);
        } else {
            EXPECT_TRUE(s.target.transactions.empty());
        }
        if (c.after) c.after(s.slot(5));
    }
}

TEST(SocketHarvest, ShortRecordReadsNoSlotBeyondItsLength) {
    Sockets s;
    s.put(0, tcp_client(recwriter::S_OPEN));
    s.bytes.resize(0x10 + 256 + 100);  // slot 0 and part of slot 1
    EXPECT_FALSE(s.harvest());
    EXPECT_EQ(s.target.transactions.size(), 1u);
}

TEST(SocketAddress, TextAndKindByFamily) {
    struct Case {
        SockEnd end;
        int kind;
        const char* text;
    };
    const Case cases[] = {
        {v4(127, 0, 0, 1, 1), 1, "127.0.0.1"},
        {v6(1, 1), 2, "2001:db8::1"},
        {named("4711"), 0, "4711"},
        {{10, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""}, 0, "untouched"},
        {{0, 0, {}, ""}, 0, "untouched"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> payload = recwriter::sockets_payload();
        SocketSlot slot;
        slot.local = c.end;
        recwriter::write_socket_slot(payload.data(), 0, slot);
        char text[52] = "untouched";
        qn_payload addr{payload.data() + 0x10 + 0x20, 84};
        EXPECT_EQ(qn_sock_to_saddr(addr, text, sizeof text), c.kind) << c.text;
        EXPECT_STREQ(text, c.text);
    }
    char small[5] = "";
    std::vector<uint8_t> payload = recwriter::sockets_payload();
    SocketSlot slot;
    slot.local = named("1234567");
    recwriter::write_socket_slot(payload.data(), 0, slot);
    EXPECT_EQ(qn_sock_to_saddr({payload.data() + 0x30, 84}, small, sizeof small), 0);
    EXPECT_STREQ(small, "1234");
}

TEST(SocketWriterWord, TakenOnlyFromTheFreeValue) {
    std::vector<uint8_t> payload = recwriter::sockets_payload();
    uint8_t* word = payload.data() + 4;
    EXPECT_TRUE(qn_sock_writer_collector(word));
    EXPECT_EQ(recwriter::rd32(word), 0xFEF1F0F8u);
    EXPECT_FALSE(qn_sock_writer_collector(word));
    recwriter::wr32(word, 0x12345678u);  // the library holds it
    EXPECT_FALSE(qn_sock_writer_collector(word));
    EXPECT_EQ(recwriter::rd32(word), 0x12345678u);
    EXPECT_FALSE(qn_sock_writer_collector(nullptr));
}

TEST(SocketTime, UnixSecondsAndMicrosecondsAs1601Units) {
    EXPECT_EQ(_socket_time_adjust({}, 1, 1), 116444736010000010ull);
    EXPECT_EQ(_socket_time_adjust({}, 0, 0), kWin1970);
}

}  // namespace
