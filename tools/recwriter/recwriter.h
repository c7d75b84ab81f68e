// The writing side of the shared segments, as the interception library in a
// monitored process does it: segment creation, record allocation out of free
// space, the process/thread/socket/file payloads, ring events, and an
// inspector. Shares nothing with the agent's own code, on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recwriter {

// Record types and the chain's fixed points as the library knows them.
enum : uint64_t { T_END = 0, T_EMPTY = 1, T_LOOPTOP = 2, T_DETAILS = 3, T_DELETE = 4, T_FNAMES = 5,
                  T_INIT = 6, T_SOCKETS = 7, T_PROC = 8, T_THREAD = 9, T_OTHER = 99 };
constexpr uint64_t START_MAGIC = 0xCAFEBABECAFEBABEull;
constexpr uint64_t END_MAGIC = 0xDEADBEEFDEADBEEFull;
constexpr size_t CHAIN_START = 0x1018;
constexpr size_t X_SIZE = 10 * 1024 * 1024;
constexpr size_t RING_SIZE = 2 * 1024 * 1024;

// Big-endian words at a byte address (written byte by byte).
uint64_t rd64(const uint8_t* p);
uint32_t rd32(const uint8_t* p);
void wr64(uint8_t* p, uint64_t v);
void wr32(uint8_t* p, uint32_t v);
void wr16(uint8_t* p, uint16_t v);

struct Segment {
    uint8_t* base = nullptr;
    size_t size = 0;
    bool created = false;
};

// Attach the segment of `letter`, or create it (kind 2 for 'X', 3 for the rings,
// 1 otherwise) when `create` is set; false when neither worked.
bool open_segment(char letter, size_t size, bool create, Segment* out);
// Creates a segment with a chosen size and kind word, for refusal tests.
bool create_raw(char letter, size_t size, uint64_t kind, Segment* out);
// Removes the segment of `letter` (it stays mapped until detached).
void remove_segment(char letter);
void detach(Segment* seg);

// One record of a chain image.
struct Record {
    uint64_t type = T_EMPTY;
    std::vector<uint8_t> payload;
    uint32_t pid = 0, ppid = 0;
    uint64_t stime = 0;
    bool live = false;
    bool bad_start = false;  // damage: wrong start marker
    bool bad_end = false;    // damage: wrong end marker
};

// Lays a chain image over the whole segment as the library expects to find it:
// the given records from the first record on, one EMPTY record over the rest,
// and the closing LOOPTOP record at the end. Returns the records' offsets.
std::vector<size_t> build_chain(Segment& seg, const std::vector<Record>& records);

// Takes free space the way the library does while the agent runs: finds an EMPTY
// record big enough, claims it by compare-and-swap on its type word, splits off
// the rest as a new EMPTY record, fills header and payload and publishes the
// record. Returns its offset, or 0 when no free record had room.
size_t allocate(Segment& seg, uint64_t type, const std::vector<uint8_t>& payload, uint32_t pid, uint32_t ppid,
                uint64_t stime);

// Payloads.
std::vector<uint8_t> proc_payload(int32_t pid, int32_t ppid, uint64_t start, const std::string& name,
                                  const std::string& cmdline, uint32_t uid, uint64_t flags, uint32_t libver);
std::vector<uint8_t> thread_payload(int32_t tid, int32_t pid, uint64_t ctime);
std::vector<uint8_t> sockets_payload();  // 100 free slots, writer word free
std::vector<uint8_t> fnames_payload(uint64_t count, uint64_t name_size);
std::vector<uint8_t> details_payload(uint64_t head, uint64_t tail, uint64_t min, uint64_t max);

// One socket slot as the library fills it. An address end is a family (2
// IPv4, 26 IPv6, 0xDEAD a name), a port, and the address bytes or the name.
struct SockEnd {
    uint16_t family = 0;
    uint16_t port = 0;
    std::vector<uint8_t> addr;
    std::string name;
};
struct SocketSlot {
    uint32_t fd = 0xFFFFFFFFu;  // -1: free
    uint32_t flags = 0;
    uint64_t rd = 0, wr = 0, tid = 0;
    SockEnd local, remote;
    uint64_t open_s = 0, open_us = 0, close_s = 0, close_us = 0;
    uint64_t resp_time = 0;
    uint32_t resp = 0;
    std::string local_text, remote_text;  // read back only
};
// Slot flag values: protocol, state, role, origin, Unix domain.
constexpr uint32_t S_TCP = 1u << 28, S_UDP = 2u << 28, S_OPEN = 1u << 26, S_CLOSED = 2u << 26,
                   S_STATE3 = 3u << 26, S_CLIENT = 1u << 18, S_SERVER = 2u << 18, S_CONNECT = 1u << 16,
                   S_BIND = 2u << 16, S_UNIX = 1u << 12;
// Slot i of a SOCKETS payload at `payload` (the record's payload start).
void write_socket_slot(uint8_t* payload, size_t i, const SocketSlot& slot);
SocketSlot read_socket_slot(const uint8_t* payload, size_t i);

// Writer word of a SOCKETS or FNAMES record at `rec`.
constexpr uint32_t WRITER_FREE = 0x4FEED000u;
bool take_writer(Segment& seg, size_t rec, uint32_t holder);
void release_writer(Segment& seg, size_t rec);

// Ring events: appended at the head; a record that does not fit before maxOff
// is preceded by a wrap record and goes to minOff.
bool ring_text(Segment& ring, uint64_t type, uint32_t pid, const std::string& text);
bool ring_event(Segment& ring, uint64_t type, uint32_t pid, const std::vector<uint8_t>& payload);

// The chain, control words and ring offsets as JSON.
struct ChainEntry {
    size_t off;
    uint64_t type, len;
    uint32_t pid;
    bool live;
};
std::vector<ChainEntry> list_chain(const Segment& seg);  // stops at the first broken record
std::string inspect_json(const Segment& x, const Segment* rings, size_t nrings);

}  // namespace recwriter
