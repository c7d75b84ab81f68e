// The record chain of segment 'X'. Every offset and length comes from memory
// that any local user can write, so each is fetched once, checked against
// the image, and only then used.
#include "exchange/qn_tlv.h"

#include <cstdlib>

#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_logging.h"

_tlvSharedSegType_t* tlvSegmentBase = nullptr;
_qn_tlv_type_struct* tlvFirst = nullptr;
_qn_tlv_type_struct* tlvLast = nullptr;

namespace {

qn_tlv_chain g_chain;

// One fetch of a record's shape, checked against the image.
struct RecView {
    uint64_t off;
    uint64_t type;
    uint64_t len;
};

uint8_t* at(const qn_tlv_chain& c, uint64_t off) { return c.base + off; }

bool offset_of(const qn_tlv_chain& c, const void* rec, uint64_t* off) {
    auto p = reinterpret_cast<uintptr_t>(rec), b = reinterpret_cast<uintptr_t>(c.base);
    if (!c.base || p < b || p - b >= c.size) return false;
    *off = p - b;
    return true;
}

bool probe(const qn_tlv_chain& c, uint64_t off, RecView* v) {
    if (off % 8 != 0 || off < c.first || off > c.last) return false;
    if (qn_be::get64(at(c, off + QN_TLV_R_START)) != QN_TLV_START_MARK) return false;
    uint64_t type = qn_be::get64(at(c, off + QN_TLV_R_TYPE));
    uint64_t len = qn_be::get64(at(c, off + QN_TLV_R_LEN));
    // c.last <= size - overhead, so the subtraction cannot wrap.
    if (len > c.size - off - QN_TLV_OVERHEAD) return false;
    if (qn_be::get64(at(c, off + QN_TLV_HDR + len)) != QN_TLV_END_MARK) return false;
    *v = {off, type, len};
    return true;
}

// Offset behind a record of length len at off, or 0 when it leaves the image.
uint64_t behind(const qn_tlv_chain& c, uint64_t off, uint64_t len) {
    if (off > c.size || len > c.size - off || c.size - off - len < QN_TLV_OVERHEAD) return 0;
    return off + len + QN_TLV_OVERHEAD;
}

_qn_tlv_type_struct* handle(const qn_tlv_chain& c, uint64_t off) {
    return reinterpret_cast<_qn_tlv_type_struct*>(at(c, off));
}

const uint8_t* raw(const _qn_tlv_type_struct* rec) { return reinterpret_cast<const uint8_t*>(rec); }

void write_record(const qn_tlv_chain& c, uint64_t off, uint64_t type, uint64_t len) {
    qn_be::put64(at(c, off + QN_TLV_R_START), QN_TLV_START_MARK);
    qn_be::put64(at(c, off + QN_TLV_R_LEN), len);
    qn_be::put64(at(c, off + QN_TLV_HDR + len), QN_TLV_END_MARK);
    qn_be::put64_release(at(c, off + QN_TLV_R_TYPE), type);
}

// --- compaction ---

struct Run {
    bool open = false;
    bool closed_any = false;
    uint64_t off = 0;
    uint64_t len = 0;
};

void close_run(const qn_tlv_chain& c, Run* run) {
    if (!run->open) return;
    write_record(c, run->off, TLV_EMPTY, run->len);
    run->open = false;
    run->closed_any = true;
}

void absorb(const qn_tlv_chain& c, Run* run, const RecView& v) {
    run->len += v.len + QN_TLV_OVERHEAD;
    qn_be::put64(at(c, run->off + QN_TLV_R_LEN), run->len);
    qn_be::put64(at(c, run->off + QN_TLV_HDR + run->len), 0);
    qn_be::put64(at(c, v.off + QN_TLV_R_START), 0);
}

// Claims a free record; false when the library took it first or it changed shape.
bool claim(const qn_tlv_chain& c, const RecView& v, RecView* held) {
    uint8_t* type = at(c, v.off + QN_TLV_R_TYPE);
    if (v.type != TLV_EMPTY || !qn_be::cas64(type, TLV_EMPTY, TLV_DELETE)) return false;
    if (probe(c, v.off, held) && held->type == TLV_DELETE) return true;
    qn_be::cas64(type, TLV_DELETE, TLV_EMPTY);
    return false;
}

qn_tlv_chain& bound_last(qn_tlv_chain& c, uint64_t stored) {
    if (c.size < c.first + QN_TLV_OVERHEAD) {
        c.last = 0;  // too small for any record: every walk is empty
        return c;
    }
    uint64_t highest = (c.size - QN_TLV_OVERHEAD) & ~uint64_t{7};
    if (stored % 8 == 0 && stored >= c.first && stored <= highest) {
        c.last = stored;
    } else {
        qn_log(2, 300, "record chain: closing record offset 0x%llx lies outside the segment",
               static_cast<unsigned long long>(stored));
        c.last = highest;
    }
    return c;
}

}  // namespace

const char* qn_tlv_type_str(uint64_t type) {
    static constexpr const char* names[] = {"END     ", "EMPTY   ", "LOOPTOP ", "DETAILS ", "DELETE  ", "FNAMES  ",
                                            "INIT    ", "SOCKETS ", "PROC    ", "THREAD  ", "UNKNOWN "};
    return names[type > 9 ? 10 : type];
}

qn_tlv_chain qn_tlv_chain_open(void* base, uint64_t size) {
    qn_tlv_chain c;
    c.base = static_cast<uint8_t*>(base);
    c.size = size;
    uint64_t stored = size >= QN_TLV_LAST_OFF + 8 ? qn_be::get64(c.base + QN_TLV_LAST_OFF) : 0;
    return bound_last(c, stored);
}

qn_tlv_chain qn_tlv_chain_layout(void* base, uint64_t size) {
    qn_tlv_chain c;
    c.base = static_cast<uint8_t*>(base);
    c.size = size;
    if (size < QN_TLV_FIRST + 2 * QN_TLV_OVERHEAD) return bound_last(c, 0);
    uint64_t last = (size - QN_TLV_OVERHEAD) & ~uint64_t{7};
    qn_be::put64(c.base, QN_SHM_KIND_TLV);
    qn_be::put64(c.base + QN_TLV_HEAD_MARK, QN_TLV_END_MARK);
    write_record(c, c.first, TLV_EMPTY, last - c.first - QN_TLV_OVERHEAD);
    write_record(c, last, TLV_LOOPTOP, 0);
    qn_be::put64(c.base + QN_TLV_LAST_OFF, last);
    return bound_last(c, last);
}

int qn_tlv_valid_in(const qn_tlv_chain& c, const _qn_tlv_type_struct* rec) {
    uint64_t off;
    RecView v;
    return offset_of(c, rec, &off) && probe(c, off, &v);
}

_qn_tlv_type_struct* qn_tlv_next_in(const qn_tlv_chain& c, const _qn_tlv_type_struct* rec) {
    RecView v;
    // A broken record ends the walk without a word: the library may be writing it.
    if (!rec) return probe(c, c.first, &v) ? handle(c, c.first) : nullptr;
    uint64_t off;
    if (!offset_of(c, rec, &off) || c.size - off < QN_TLV_OVERHEAD || off % 8 != 0) return nullptr;
    uint64_t type = qn_be::get64(at(c, off + QN_TLV_R_TYPE));
    if (type == TLV_END || type == TLV_LOOPTOP) return nullptr;
    uint64_t next = behind(c, off, qn_be::get64(at(c, off + QN_TLV_R_LEN)));
    return next && probe(c, next, &v) ? handle(c, next) : nullptr;
}

void qn_tlv_delete_in(const qn_tlv_chain& c, _qn_tlv_type_struct* rec) {
    if (!rec) return;
    uint64_t off;
    if (!offset_of(c, rec, &off)) {
        std::free(rec);  // not in the segment: a local copy (qn_tlv_local_copy)
        return;
    }
    if (off % 8 != 0 || c.size - off < QN_TLV_OVERHEAD) return;
    uint64_t type = qn_be::get64(at(c, off + QN_TLV_R_TYPE));
    if (type == TLV_END || type == TLV_EMPTY || type == TLV_LOOPTOP) return;
    qn_be::put64(at(c, off + QN_TLV_R_TYPE), TLV_EMPTY);
    uint8_t* word = at(c, off + QN_TLV_R_WORD);
    qn_be::put64(word, qn_be::get64(word) & ~QN_TLV_LIVE);
}

int qn_tlv_defrag_in(const qn_tlv_chain& c) {
    Run run;
    RecView v;
    bool more = probe(c, c.first, &v);
    while (more) {
        RecView held;
        if (claim(c, v, &held)) {
            if (!run.open) run = {true, run.closed_any, held.off, held.len};
            else absorb(c, &run, held);
            v = held;
        } else {
            close_run(c, &run);
            if (v.type == TLV_END || v.type == TLV_LOOPTOP) break;
        }
        uint64_t next = behind(c, v.off, v.len);
        more = next && probe(c, next, &v);
    }
    close_run(c, &run);
    if (run.closed_any && c.size >= QN_CTL_LAST_DEFRAG + 8) {
        uint64_t now = 0;
        qn_current_time(&now);
        qn_be::put64(c.base + QN_CTL_LAST_DEFRAG, now);
    }
    return run.closed_any;
}

_qn_tlv_type_struct* qn_tlv_traverse_type_in(const qn_tlv_chain& c, const uint8_t* key, uint64_t type,
                                             const _qn_tlv_type_struct* start, int live_only) {
    qn_payload k{const_cast<uint8_t*>(key), key ? TrackProcess::start.off + 8 : 0};
    auto key_pid = static_cast<uint32_t>(qn_field_get(k, TrackProcess::pid));
    auto key_ppid = static_cast<uint32_t>(qn_field_get(k, TrackProcess::ppid));
    uint64_t key_stime = qn_field_get(k, TrackProcess::start);
    for (_qn_tlv_type_struct* r = qn_tlv_next_in(c, start); r; r = qn_tlv_next_in(c, r)) {
        if (qn_tlv_type_of(r) != type) continue;
        if (live_only && !(qn_tlv_word_of(r) & QN_TLV_LIVE)) continue;
        if (key && qn_tlv_pid_of(r) != key_pid) continue;
        if (key && key_ppid && qn_tlv_ppid_of(r) != key_ppid) continue;
        if (key && key_stime && qn_tlv_stime_of(r) != key_stime) continue;
        return r;
    }
    return nullptr;
}

// --- the process-wide chain ---

_tlvSharedSegType_t* qn_tlv_init(int create) {
    if (tlvSegmentBase) return tlvSegmentBase;
    void* base = nullptr;
    int got = qn_shm_open_size('X', create, &base, QN_SHM_TLV_SIZE);
    if (!got) return nullptr;
    g_chain = got == 2 ? qn_tlv_chain_layout(base, QN_SHM_TLV_SIZE) : qn_tlv_chain_open(base, QN_SHM_TLV_SIZE);
    tlvFirst = handle(g_chain, g_chain.first);
    tlvLast = handle(g_chain, g_chain.last);
    tlvSegmentBase = static_cast<_tlvSharedSegType_t*>(base);
    return tlvSegmentBase;
}

_tlvSharedSegType_t* qn_tlv_segment_get() { return tlvSegmentBase; }
int qn_tlv_valid(const _qn_tlv_type_struct* rec) { return qn_tlv_valid_in(g_chain, rec); }
_qn_tlv_type_struct* qn_tlv_next(const _qn_tlv_type_struct* rec) {
    return tlvSegmentBase ? qn_tlv_next_in(g_chain, rec) : nullptr;
}
void qn_tlv_delete(_qn_tlv_type_struct* rec) { qn_tlv_delete_in(g_chain, rec); }
void qn_tlv_defrag() {
    if (tlvSegmentBase) qn_tlv_defrag_in(g_chain);
}
_qn_tlv_type_struct* qn_tlv_traverse_type(const uint8_t* key, uint64_t type, const _qn_tlv_type_struct* start,
                                          int live_only) {
    return tlvSegmentBase ? qn_tlv_traverse_type_in(g_chain, key, type, start, live_only) : nullptr;
}

// --- header fields and payloads ---

uint64_t qn_tlv_type_of(const _qn_tlv_type_struct* rec) { return qn_be::get64(raw(rec) + QN_TLV_R_TYPE); }
uint64_t qn_tlv_len_of(const _qn_tlv_type_struct* rec) { return qn_be::get64(raw(rec) + QN_TLV_R_LEN); }
uint32_t qn_tlv_pid_of(const _qn_tlv_type_struct* rec) { return qn_be::get32(raw(rec) + QN_TLV_R_PID); }
uint32_t qn_tlv_ppid_of(const _qn_tlv_type_struct* rec) { return qn_be::get32(raw(rec) + QN_TLV_R_PPID); }
uint64_t qn_tlv_stime_of(const _qn_tlv_type_struct* rec) { return qn_be::get64(raw(rec) + QN_TLV_R_STIME); }
uint64_t qn_tlv_word_of(const _qn_tlv_type_struct* rec) { return qn_be::get64(raw(rec) + QN_TLV_R_WORD); }

qn_payload qn_tlv_payload_in(const qn_tlv_chain& c, const _qn_tlv_type_struct* rec) {
    if (!rec) return {};
    uint64_t off;
    if (!offset_of(c, rec, &off))  // a local copy carries the length it was made with
        return {const_cast<uint8_t*>(raw(rec)) + QN_TLV_HDR, qn_tlv_len_of(rec)};
    RecView v;
    if (!probe(c, off, &v)) return {};
    return {at(c, off + QN_TLV_HDR), v.len};
}

qn_payload qn_tlv_payload(const _qn_tlv_type_struct* rec) { return qn_tlv_payload_in(g_chain, rec); }

_qn_tlv_type_struct* qn_tlv_local_copy(const _qn_tlv_type_struct* rec) { return qn_tlv_local_copy_in(g_chain, rec); }

_qn_tlv_type_struct* qn_tlv_local_copy_in(const qn_tlv_chain& c, const _qn_tlv_type_struct* rec) {
    uint64_t off;
    if (!offset_of(c, rec, &off)) return nullptr;
    qn_payload pl = qn_tlv_payload_in(c, rec);
    if (!pl.p) return nullptr;
    auto* copy = static_cast<uint8_t*>(std::malloc(QN_TLV_HDR + pl.len));
    if (!copy) return nullptr;
    std::memcpy(copy, raw(rec), QN_TLV_HDR);
    std::memcpy(copy + QN_TLV_HDR, pl.p, pl.len);
    qn_be::put64(copy + QN_TLV_R_LEN, pl.len);  // the length that was checked, not a second fetch
    return reinterpret_cast<_qn_tlv_type_struct*>(copy);
}

qn_payload qn_sub(qn_payload pl, uint64_t off, uint64_t size) {
    if (!pl.p || off > pl.len || size > pl.len - off) return {};
    return {pl.p + off, size};
}

uint64_t qn_field_get(qn_payload pl, qn_field f) {
    qn_payload s = qn_sub(pl, f.off, f.size);
    if (!s.p) return 0;
    switch (f.size) {
    case 1: return s.p[0];
    case 2: return qn_be::get16(s.p);
    case 4: return qn_be::get32(s.p);
    case 8: return qn_be::get64(s.p);
    default: return 0;
    }
}

void qn_field_put(qn_payload pl, qn_field f, uint64_t v) {
    qn_payload s = qn_sub(pl, f.off, f.size);
    if (!s.p) return;
    switch (f.size) {
    case 1: s.p[0] = static_cast<uint8_t>(v); break;
    case 2: qn_be::put16(s.p, static_cast<uint16_t>(v)); break;
    case 4: qn_be::put32(s.p, static_cast<uint32_t>(v)); break;
    case 8: qn_be::put64(s.p, v); break;
    default: break;
    }
}

std::string qn_field_text(qn_payload pl, qn_field f) {
    if (!pl.p || f.off >= pl.len) return {};
    uint64_t room = pl.len - f.off;
    if (f.size && f.size < room) room = f.size;
    const uint8_t* s = pl.p + f.off;
    const void* nul = std::memchr(s, 0, room);
    return std::string(reinterpret_cast<const char*>(s), nul ? static_cast<const uint8_t*>(nul) - s : room);
}

qn_payload qn_adjust_uname(qn_payload proc) {
    if (!proc.p || proc.len < TrackProcess::TIMES) return {};
    return {proc.p + TrackProcess::TIMES, proc.len - TrackProcess::TIMES};
}

int qn_get_libver(qn_payload proc) {
    if (!proc.p) return 0;
    uint64_t step = (qn_field_get(proc, TrackProcess::flags) >> 49) & 0xFF;
    if (step) return static_cast<int>(110 + step);
    return static_cast<int>(qn_field_get(proc, TrackProcess::libver));
}

qn_payload qn_socket_slot(qn_payload sockets, uint64_t i) {
    using namespace TrackSocketExtended_t;
    if (i >= SLOT_COUNT) return {};
    return qn_sub(sockets, SLOTS + i * SLOT_SIZE, SLOT_SIZE);
}

qn_payload qn_file_slot(qn_payload files, uint64_t i) {
    namespace F = TrackFilesExtended_t;
    uint64_t count = qn_field_get(files, F::count), name_size = qn_field_get(files, F::name_size);
    if (i >= count || files.len < F::SLOTS || name_size > files.len) return {};
    uint64_t slot = name_size + F::SLOT_HDR;
    if (i > (files.len - F::SLOTS) / slot) return {};  // keeps i * slot from wrapping
    return qn_sub(files, F::SLOTS + i * slot, slot);
}
