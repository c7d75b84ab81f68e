// The record chain of segment 'X': one chain of variable-length records that
// the interception library writes and the agent walks, validates, frees and
// compacts; plus bounded accessors for the payloads the agent reads.
// Called by qn_shm_init, the process tree, the socket and file harvests, the dump.
#pragma once

#include <cstdint>
#include <string>

// Opaque handles: a record (in the segment or a local copy) and the segment
// base. They are never dereferenced as structs; fields go through accessors.
struct _qn_tlv_type_struct;
struct _tlvSharedSegType_t;

enum qn_tlv_type : uint64_t {
    TLV_END = 0, TLV_EMPTY = 1, TLV_LOOPTOP = 2, TLV_DETAILS = 3, TLV_DELETE = 4, TLV_FNAMES = 5,
    TLV_INIT = 6, TLV_SOCKETS = 7, TLV_PROC = 8, TLV_THREAD = 9, TLV_UNKNOWN = 99,
};

constexpr uint64_t QN_TLV_START_MARK = 0xCAFEBABECAFEBABEull;
constexpr uint64_t QN_TLV_END_MARK = 0xDEADBEEFDEADBEEFull;
constexpr uint64_t QN_TLV_LAST_OFF = 0x1008;    // offset of the closing record
constexpr uint64_t QN_TLV_HEAD_MARK = 0x1010;   // marker before the first record
constexpr uint64_t QN_TLV_FIRST = 0x1018;       // the first record
constexpr uint64_t QN_TLV_HDR = 0x30;           // header bytes before the payload
constexpr uint64_t QN_TLV_OVERHEAD = 0x38;      // header plus end marker
constexpr uint64_t QN_TLV_LIVE = 1ull << 63;    // in the word at 0x28

// Record header fields (offsets within a record).
constexpr uint64_t QN_TLV_R_START = 0x00, QN_TLV_R_TYPE = 0x08, QN_TLV_R_LEN = 0x10, QN_TLV_R_PID = 0x18,
                   QN_TLV_R_PPID = 0x1C, QN_TLV_R_STIME = 0x20, QN_TLV_R_WORD = 0x28;

// Eight-character type names as the dump prints them.
const char* qn_tlv_type_str(uint64_t type);

// A chain over any mapped image of a segment: the walk never leaves [base, base + size).
struct qn_tlv_chain {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t first = QN_TLV_FIRST;
    uint64_t last = 0;  // offset of the closing record, bounded to the image
};

// Takes the chain of an existing image; the stored closing offset is bounded.
qn_tlv_chain qn_tlv_chain_open(void* base, uint64_t size);
// Lays out a fresh chain: kind, head marker, one EMPTY record, the LOOPTOP record.
qn_tlv_chain qn_tlv_chain_layout(void* base, uint64_t size);

int qn_tlv_valid_in(const qn_tlv_chain& c, const _qn_tlv_type_struct* rec);
_qn_tlv_type_struct* qn_tlv_next_in(const qn_tlv_chain& c, const _qn_tlv_type_struct* rec);
// Frees a record of the chain, or releases a local copy (any record outside the image).
void qn_tlv_delete_in(const qn_tlv_chain& c, _qn_tlv_type_struct* rec);
// Returns whether a run was closed (lastTlvDefrag stamped).
int qn_tlv_defrag_in(const qn_tlv_chain& c);
_qn_tlv_type_struct* qn_tlv_traverse_type_in(const qn_tlv_chain& c, const uint8_t* key, uint64_t type,
                                             const _qn_tlv_type_struct* start, int live_only);

// The process-wide chain of segment 'X', set once by qn_tlv_init.
extern _tlvSharedSegType_t* tlvSegmentBase;
extern _qn_tlv_type_struct* tlvFirst;
extern _qn_tlv_type_struct* tlvLast;

_tlvSharedSegType_t* qn_tlv_init(int create);
_tlvSharedSegType_t* qn_tlv_segment_get();
int qn_tlv_valid(const _qn_tlv_type_struct* rec);
_qn_tlv_type_struct* qn_tlv_next(const _qn_tlv_type_struct* rec);
void qn_tlv_delete(_qn_tlv_type_struct* rec);
void qn_tlv_defrag();
_qn_tlv_type_struct* qn_tlv_traverse_type(const uint8_t* key, uint64_t type, const _qn_tlv_type_struct* start,
                                          int live_only);

// Header fields of a record, each fetched once.
uint64_t qn_tlv_type_of(const _qn_tlv_type_struct* rec);
uint64_t qn_tlv_len_of(const _qn_tlv_type_struct* rec);
uint32_t qn_tlv_pid_of(const _qn_tlv_type_struct* rec);
uint32_t qn_tlv_ppid_of(const _qn_tlv_type_struct* rec);
uint64_t qn_tlv_stime_of(const _qn_tlv_type_struct* rec);
uint64_t qn_tlv_word_of(const _qn_tlv_type_struct* rec);  // live bit and proc_off

// A bounded view of payload bytes; every read outside it gives 0 or "".
struct qn_payload {
    uint8_t* p = nullptr;
    uint64_t len = 0;
};
struct qn_field {
    uint64_t off;
    uint64_t size;  // 1, 2, 4 or 8 for numbers; a text field's room (0: to the end)
};

// The payload of a valid record in the chain, or of a local copy; empty otherwise.
qn_payload qn_tlv_payload_in(const qn_tlv_chain& c, const _qn_tlv_type_struct* rec);
qn_payload qn_tlv_payload(const _qn_tlv_type_struct* rec);
// A heap copy of a valid record (header and payload, no end marker); freed by qn_tlv_delete.
_qn_tlv_type_struct* qn_tlv_local_copy_in(const qn_tlv_chain& c, const _qn_tlv_type_struct* rec);
_qn_tlv_type_struct* qn_tlv_local_copy(const _qn_tlv_type_struct* rec);

uint64_t qn_field_get(qn_payload pl, qn_field f);
void qn_field_put(qn_payload pl, qn_field f, uint64_t v);
std::string qn_field_text(qn_payload pl, qn_field f);
qn_payload qn_sub(qn_payload pl, uint64_t off, uint64_t size);

// Times block of a TrackProcess payload (payload + 0x158), and its library version.
qn_payload qn_adjust_uname(qn_payload proc);
int qn_get_libver(qn_payload proc);

namespace TrackProcess {
constexpr qn_field flags{0x000, 8}, pid{0x008, 4}, ppid{0x00C, 4}, start{0x010, 8}, name{0x018, 264},
    transactions{0x120, 8}, tio_bytesread{0x128, 8}, tio_byteswrit{0x130, 8}, send_num{0x138, 8},
    recv_num{0x140, 8}, fio_bytesread{0x148, 8}, fio_byteswrit{0x150, 8}, exittime{0x160, 8},
    usertime{0x168, 8}, systime{0x170, 8}, resident{0x178, 8}, pagefaults{0x180, 8}, minflt{0x188, 8},
    uid{0x19C, 4}, libver{0x1A4, 4}, procCount{0x1A8, 8}, uname{0x1E0, 128}, cmdline{0x260, 0};
constexpr uint64_t TIMES = 0x158;
constexpr uint64_t FLAG_32BIT = 1ull << 59, FLAG_SNAPSHOT = 1ull << 58;
}  // namespace TrackProcess

namespace Tracks {
constexpr qn_field tid{0x00, 4}, flags{0x08, 8}, pid{0x10, 4}, ctime{0x20, 8};
}

constexpr uint32_t QN_WRITER_FREE = 0x4FEED000u;
constexpr uint32_t QN_WRITER_AGENT = 0xFEF1F0F8u;

namespace TrackSocketExtended_t {
constexpr qn_field writer{0x04, 4}, count{0x08, 8};
constexpr uint64_t SLOTS = 0x10, SLOT_SIZE = 256, SLOT_COUNT = 100;
// Slot fields, within a slot view.
constexpr qn_field fd{0x00, 4}, flags{0x04, 4}, rd{0x08, 8}, wr{0x10, 8}, tid{0x18, 8}, open_s{0xC8, 8},
    open_us{0xD0, 8}, close_s{0xD8, 8}, close_us{0xE0, 8}, resp_time{0xF0, 8}, resp{0xF8, 4};
constexpr uint64_t LOCAL = 0x20, REMOTE = 0x74;
}  // namespace TrackSocketExtended_t

namespace SockAddr {
constexpr uint64_t SIZE = 84;
constexpr uint16_t FAMILY_IPV4 = 2, FAMILY_IPV6 = 26, FAMILY_NAME = 0xDEAD;
constexpr qn_field family{0x00, 2}, port{0x02, 2}, ipv4{0x04, 4}, name{0x04, 28}, text{0x20, 52};
constexpr uint64_t IPV6 = 0x08;  // 16 bytes
}  // namespace SockAddr

namespace TrackFilesExtended_t {
constexpr qn_field writer{0x04, 4}, count{0x08, 8}, name_size{0x10, 8};
constexpr uint64_t SLOTS = 0x18, SLOT_HDR = 16;
constexpr qn_field id{0x00, 8}, flags{0x08, 8};
constexpr uint64_t NAME = 0x10;
}  // namespace TrackFilesExtended_t

// Slot i of a SOCKETS or FNAMES payload; empty when it does not lie inside the payload.
qn_payload qn_socket_slot(qn_payload sockets, uint64_t i);
qn_payload qn_file_slot(qn_payload files, uint64_t i);
