// The library's side of the segments, written from the layout alone.
#include "recwriter.h"

#include <cstdio>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace recwriter {
namespace {

constexpr uint32_t KEY_BASE = 0xACD53100u;
constexpr size_t HDR = 48;       // start marker .. live word
constexpr size_t FRAME = 56;     // header plus end marker
constexpr size_t RING_BASE = 48; // ring records count from here
constexpr size_t RING_HDR = 48;

key_t key_of(char letter) { return static_cast<key_t>(KEY_BASE | static_cast<uint8_t>(letter)); }

uint64_t kind_for(char letter) {
    if (letter == 'X') return 2;
    if (letter == 'S' || letter == 'T' || letter == 'U') return 3;
    return 1;
}

uint64_t swapped(uint64_t v) {
    uint8_t b[8];
    wr64(b, v);
    uint64_t out;
    __builtin_memcpy(&out, b, 8);
    return out;
}

bool cas_be64(uint8_t* p, uint64_t from, uint64_t to) {
    uint64_t expect = swapped(from);
    return __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(p), &expect, swapped(to), false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void publish_be64(uint8_t* p, uint64_t v) { __atomic_store_n(reinterpret_cast<uint64_t*>(p), swapped(v), __ATOMIC_RELEASE); }

void frame(uint8_t* rec, uint64_t type, size_t len, uint32_t pid, uint32_t ppid, uint64_t stime, bool live,
           bool bad_start, bool bad_end) {
    wr64(rec, bad_start ? 0x1234567812345678ull : START_MAGIC);
    wr64(rec + 16, len);
    wr32(rec + 24, pid);
    wr32(rec + 28, ppid);
    wr64(rec + 32, stime);
    wr64(rec + 40, live ? (1ull << 63) : 0);
    wr64(rec + HDR + len, bad_end ? 0 : END_MAGIC);
    wr64(rec + 8, type);
}

size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

void put_text(std::vector<uint8_t>& p, size_t off, size_t room, const std::string& s) {
    for (size_t i = 0; i < s.size() && i + 1 < room; ++i) p[off + i] = static_cast<uint8_t>(s[i]);
}

// Claims an EMPTY record at `off` and carves `need` payload bytes out of it.
bool claim_and_split(Segment& seg, size_t off, uint64_t len, size_t need, uint64_t type) {
    uint8_t* rec = seg.base + off;
    if (!cas_be64(rec + 8, T_EMPTY, type)) return false;
    if (len > need) {
        uint8_t* rest = rec + FRAME + need;
        size_t rest_len = len - need - FRAME;
        wr64(rest, START_MAGIC);
        wr64(rest + 16, rest_len);
        for (size_t i = 24; i < HDR; i += 8) wr64(rest + i, 0);
        publish_be64(rest + 8, T_EMPTY);  // its end marker is the old one
        wr64(rec + HDR + need, END_MAGIC);
        publish_be64(rec + 16, need);
    }
    return true;
}

}  // namespace

uint64_t rd64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
uint32_t rd32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
    return v;
}
void wr64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

bool open_segment(char letter, size_t size, bool create, Segment* out) {
    *out = {};
    int id = shmget(key_of(letter), 0, 0666);
    bool made = false;
    if (id < 0 && create) {
        id = shmget(key_of(letter), size, IPC_CREAT | 0666);
        made = id >= 0;
    }
    if (id < 0) return false;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return false;
    struct shmid_ds ds {};
    shmctl(id, IPC_STAT, &ds);
    out->base = static_cast<uint8_t*>(p);
    out->size = ds.shm_segsz;
    out->created = made;
    if (made) wr64(out->base, kind_for(letter));
    return true;
}

bool create_raw(char letter, size_t size, uint64_t kind, Segment* out) {
    *out = {};
    int id = shmget(key_of(letter), size, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) return false;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return false;
    *out = {static_cast<uint8_t*>(p), size, true};
    wr64(out->base, kind);
    return true;
}

void remove_segment(char letter) {
    int id = shmget(key_of(letter), 0, 0666);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

void detach(Segment* seg) {
    if (seg->base) shmdt(seg->base);
    *seg = {};
}

std::vector<size_t> build_chain(Segment& seg, const std::vector<Record>& records) {
    std::vector<size_t> offs;
    size_t closing = seg.size - FRAME;
    size_t off = CHAIN_START;
    wr64(seg.base + 0x1008, closing);
    wr64(seg.base + 0x1010, END_MAGIC);
    for (const Record& r : records) {
        size_t len = round8(r.payload.size());  // records stay 8-byte aligned
        uint8_t* rec = seg.base + off;
        for (size_t i = 0; i < len; ++i) rec[HDR + i] = i < r.payload.size() ? r.payload[i] : 0;
        frame(rec, r.type, len, r.pid, r.ppid, r.stime, r.live, r.bad_start, r.bad_end);
        offs.push_back(off);
        off += FRAME + len;
    }
    if (off + FRAME <= closing) frame(seg.base + off, T_EMPTY, closing - off - FRAME, 0, 0, 0, false, false, false);
    frame(seg.base + closing, T_LOOPTOP, 0, 0, 0, 0, false, false, false);
    return offs;
}

size_t allocate(Segment& seg, uint64_t type, const std::vector<uint8_t>& payload, uint32_t pid, uint32_t ppid,
                uint64_t stime) {
    size_t need = round8(payload.size());
    for (int attempt = 0; attempt < 1000000; ++attempt) {
        size_t off = CHAIN_START;
        bool broken = false;
        while (off + FRAME <= seg.size) {
            uint8_t* rec = seg.base + off;
            uint64_t t = rd64(rec + 8), len = rd64(rec + 16);
            if (rd64(rec) != START_MAGIC || len > seg.size - off - FRAME || rd64(rec + HDR + len) != END_MAGIC) {
                broken = true;  // the agent is merging here; look again
                break;
            }
            if (t == T_END || t == T_LOOPTOP) break;
            if (t == T_DELETE) broken = true;  // free space the agent is merging: may have room soon
            bool fits = t == T_EMPTY && (len == need || len >= need + FRAME);
            if (fits && !claim_and_split(seg, off, len, need, type)) broken = true;  // taken under our hands
            else if (fits) {
                for (size_t i = 0; i < need; ++i) rec[HDR + i] = i < payload.size() ? payload[i] : 0;
                wr32(rec + 24, pid);
                wr32(rec + 28, ppid);
                wr64(rec + 32, stime);
                publish_be64(rec + 40, 1ull << 63);
                return off;
            }
            off += FRAME + len;
        }
        if (!broken) return 0;
        sched_yield();
    }
    return 0;
}

std::vector<uint8_t> proc_payload(int32_t pid, int32_t ppid, uint64_t start, const std::string& name,
                                  const std::string& cmdline, uint32_t uid, uint64_t flags, uint32_t libver) {
    std::vector<uint8_t> p(0x260 + cmdline.size() + 1, 0);
    wr64(&p[0x000], flags);
    wr32(&p[0x008], static_cast<uint32_t>(pid));
    wr32(&p[0x00C], static_cast<uint32_t>(ppid));
    wr64(&p[0x010], start);
    put_text(p, 0x018, 264, name);
    wr32(&p[0x19C], uid);
    wr32(&p[0x1A4], libver);
    put_text(p, 0x260, cmdline.size() + 1, cmdline);
    return p;
}

std::vector<uint8_t> thread_payload(int32_t tid, int32_t pid, uint64_t ctime) {
    std::vector<uint8_t> p(0x28, 0);
    wr32(&p[0x00], static_cast<uint32_t>(tid));
    wr32(&p[0x10], static_cast<uint32_t>(pid));
    wr64(&p[0x20], ctime);
    return p;
}

std::vector<uint8_t> sockets_payload() {
    std::vector<uint8_t> p(0x10 + 100 * 256, 0);
    wr32(&p[0x04], WRITER_FREE);
    wr64(&p[0x08], 100);
    for (size_t i = 0; i < 100; ++i) wr32(&p[0x10 + i * 256], 0xFFFFFFFFu);
    return p;
}

std::vector<uint8_t> fnames_payload(uint64_t count, uint64_t name_size) {
    std::vector<uint8_t> p(0x18 + count * (name_size + 16), 0);
    wr32(&p[0x04], WRITER_FREE);
    wr64(&p[0x08], count);
    wr64(&p[0x10], name_size);
    for (size_t i = 0; i < count; ++i) wr64(&p[0x18 + i * (name_size + 16)], ~0ull);
    return p;
}

std::vector<uint8_t> details_payload(uint64_t head, uint64_t tail, uint64_t min, uint64_t max) {
    std::vector<uint8_t> p(0x28, 0);
    wr64(&p[0x08], head);
    wr64(&p[0x10], tail);
    wr64(&p[0x18], min);
    wr64(&p[0x20], max);
    return p;
}

namespace {
constexpr size_t SLOTS = 0x10, SLOT_SIZE = 256, LOCAL = 0x20, REMOTE = 0x74, TEXT = 0x20, TEXT_ROOM = 52;

void write_end(uint8_t* a, const SockEnd& e) {
    wr16(a, e.family);
    wr16(a + 2, e.port);
    size_t at = e.family == 26 ? 8 : 4;
    for (size_t i = 0; i < e.addr.size() && at + i < TEXT; ++i) a[at + i] = e.addr[i];
    for (size_t i = 0; i < e.name.size() && 4 + i + 1 < TEXT; ++i) a[4 + i] = static_cast<uint8_t>(e.name[i]);
}

std::string text_at(const uint8_t* a) {
    std::string s;
    for (size_t i = 0; i < TEXT_ROOM && a[TEXT + i]; ++i) s += static_cast<char>(a[TEXT + i]);
    return s;
}
}  // namespace

void write_socket_slot(uint8_t* payload, size_t i, const SocketSlot& s) {
    uint8_t* p = payload + SLOTS + i * SLOT_SIZE;
    for (size_t b = 0; b < SLOT_SIZE; ++b) p[b] = 0;
    wr32(p, s.fd);
    wr32(p + 0x04, s.flags);
    wr64(p + 0x08, s.rd);
    wr64(p + 0x10, s.wr);
    wr64(p + 0x18, s.tid);
    write_end(p + LOCAL, s.local);
    write_end(p + REMOTE, s.remote);
    wr64(p + 0xC8, s.open_s);
    wr64(p + 0xD0, s.open_us);
    wr64(p + 0xD8, s.close_s);
    wr64(p + 0xE0, s.close_us);
    wr64(p + 0xF0, s.resp_time);
    wr32(p + 0xF8, s.resp);
}

SocketSlot read_socket_slot(const uint8_t* payload, size_t i) {
    const uint8_t* p = payload + SLOTS + i * SLOT_SIZE;
    SocketSlot s;
    s.fd = rd32(p);
    s.flags = rd32(p + 0x04);
    s.rd = rd64(p + 0x08);
    s.wr = rd64(p + 0x10);
    s.tid = rd64(p + 0x18);
    s.local.family = static_cast<uint16_t>(p[LOCAL] << 8 | p[LOCAL + 1]);
    s.local.port = static_cast<uint16_t>(p[LOCAL + 2] << 8 | p[LOCAL + 3]);
    s.remote.family = static_cast<uint16_t>(p[REMOTE] << 8 | p[REMOTE + 1]);
    s.remote.port = static_cast<uint16_t>(p[REMOTE + 2] << 8 | p[REMOTE + 3]);
    s.open_s = rd64(p + 0xC8);
    s.open_us = rd64(p + 0xD0);
    s.close_s = rd64(p + 0xD8);
    s.close_us = rd64(p + 0xE0);
    s.resp_time = rd64(p + 0xF0);
    s.resp = rd32(p + 0xF8);
    s.local_text = text_at(p + LOCAL);
    s.remote_text = text_at(p + REMOTE);
    return s;
}

bool take_writer(Segment& seg, size_t rec, uint32_t holder) {
    uint32_t expect = __builtin_bswap32(WRITER_FREE);
    return __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(seg.base + rec + HDR + 4), &expect,
                                       __builtin_bswap32(holder), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void release_writer(Segment& seg, size_t rec) { wr32(seg.base + rec + HDR + 4, WRITER_FREE); }

bool ring_event(Segment& ring, uint64_t type, uint32_t pid, const std::vector<uint8_t>& payload) {
    uint64_t head = rd64(ring.base + 0x10), min = rd64(ring.base + 0x20), max = rd64(ring.base + 0x28);
    size_t total = RING_HDR + payload.size();
    if (head + total > max) {
        if (RING_BASE + head + RING_HDR <= ring.size) {
            uint8_t* w = ring.base + RING_BASE + head;
            wr64(w, START_MAGIC);
            wr64(w + 8, 1);
            wr64(w + 16, 0);
            wr32(w + 24, pid);
        }
        head = min;
        if (head + total > max || RING_BASE + head + total > ring.size) return false;
    }
    uint8_t* r = ring.base + RING_BASE + head;
    wr64(r, START_MAGIC);
    wr64(r + 8, type);
    wr64(r + 16, payload.size());
    wr32(r + 24, pid);
    for (size_t i = 0; i < payload.size(); ++i) r[RING_HDR + i] = payload[i];
    publish_be64(ring.base + 0x10, head + total);
    return true;
}

bool ring_text(Segment& ring, uint64_t type, uint32_t pid, const std::string& text) {
    std::vector<uint8_t> p(text.begin(), text.end());
    p.push_back(0);
    return ring_event(ring, type, pid, p);
}

std::vector<ChainEntry> list_chain(const Segment& seg) {
    std::vector<ChainEntry> out;
    size_t off = CHAIN_START;
    while (off + FRAME <= seg.size) {
        const uint8_t* rec = seg.base + off;
        uint64_t len = rd64(rec + 16);
        if (rd64(rec) != START_MAGIC || len > seg.size - off - FRAME || rd64(rec + HDR + len) != END_MAGIC) break;
        uint64_t t = rd64(rec + 8);
        out.push_back({off, t, len, rd32(rec + 24), (rd64(rec + 40) >> 63) != 0});
        if (t == T_END || t == T_LOOPTOP) break;
        off += FRAME + len;
    }
    return out;
}

std::string inspect_json(const Segment& x, const Segment* rings, size_t nrings) {
    std::string s = "{\"kind\":" + std::to_string(rd64(x.base)) + ",\"control\":[";
    for (size_t i = 0; i < 11; ++i) s += (i ? "," : "") + std::to_string(rd64(x.base + 8 + 8 * i));
    s += "],\"last\":" + std::to_string(rd64(x.base + 0x1008)) + ",\"chain\":[";
    bool first = true;
    for (const ChainEntry& e : list_chain(x)) {
        char row[160];
        snprintf(row, sizeof row, "%s{\"off\":%zu,\"type\":%llu,\"len\":%llu,\"pid\":%u,\"live\":%s}", first ? "" : ",",
                 e.off, static_cast<unsigned long long>(e.type), static_cast<unsigned long long>(e.len), e.pid,
                 e.live ? "true" : "false");
        s += row;
        first = false;
    }
    s += "],\"rings\":[";
    for (size_t i = 0; i < nrings; ++i) {
        const uint8_t* b = rings[i].base;
        if (!b) continue;
        char row[200];
        snprintf(row, sizeof row, "%s{\"kind\":%llu,\"head\":%llu,\"tail\":%llu,\"min\":%llu,\"max\":%llu}",
                 s.back() == '[' ? "" : ",", static_cast<unsigned long long>(rd64(b)),
                 static_cast<unsigned long long>(rd64(b + 0x10)), static_cast<unsigned long long>(rd64(b + 0x18)),
                 static_cast<unsigned long long>(rd64(b + 0x20)), static_cast<unsigned long long>(rd64(b + 0x28)));
        s += row;
    }
    return s + "]}";
}

}  // namespace recwriter
