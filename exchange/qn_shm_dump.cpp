#include "exchange/qn_shm_dump.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_socket_server.h"

namespace {

constexpr const char* kFeatureNames[] = {
    "Unknown",     "SVC-verbose", "Lib-verbose", "FileIgnore", "TSC-No-Good",
    "Sock-detail", "File-detail", "URL-log",     "SQL-log",    "Max",
};

struct ControlWord {
    const char* label;
    uint64_t offset;
};
constexpr ControlWord kControlWords[] = {
    {"lastAgentShmHarvestTime", QN_CTL_HARVEST_TIME}, {"lastTlvDefrag", QN_CTL_LAST_DEFRAG},
    {"tlvFailCount", QN_CTL_FAIL_COUNT},              {"tlvFailTime", QN_CTL_FAIL_TIME},
    {"tlvFailLen", QN_CTL_FAIL_LEN},                  {"tlvCreateCount", QN_CTL_CREATE_COUNT},
    {"procCreateCount", QN_CTL_PROC_CREATE_COUNT},
};

// A field of the socket slot flags and the word printed for its values 1 and 2.
struct FlagField {
    int shift;
    uint32_t mask;
    const char* one;
    const char* two;
};
constexpr FlagField kSocketFlagWords[] = {
    {28, 0xF, "TCP ", "UDP "},    {26, 0x3, "Open ", "Closed "},     {23, 0x7, "S4 ", "S6 "},
    {20, 0x7, "P4 ", "P6 "},      {18, 0x3, "Client ", "Server "},   {16, 0x3, "Connect ", "Bind/Accept "},
};

constexpr uint64_t kRecordHeaderShown = 56;  // header and end marker, as counted per record
constexpr uint64_t kTypeSlots = 50;
constexpr uint32_t kLargestCountedPid = 0x1FFFFFF;

struct Totals {
    uint64_t count = 0;
    uint64_t bytes = 0;
};

struct WalkStats {
    Totals per_type[kTypeSlots];
    std::map<uint32_t, Totals> per_pid;
    int tlv_count = 0;
    uint64_t running = 0;
    unsigned names = 0;
    unsigned name_length = 0;
};

uint64_t word_at(const qn_tlv_chain& c, uint64_t off) {
    return off <= c.size && c.size - off >= 8 ? qn_be::get64(c.base + off) : 0;
}

// The payload as the record claims it, cut to the image: a corrupt record is
// still decoded, but never read past the segment.
qn_payload claimed_payload(const qn_tlv_chain& c, uint64_t off, uint64_t len) {
    const uint64_t start = off + QN_TLV_HDR;
    if (start > c.size) return {};
    return {c.base + start, len < c.size - start ? len : c.size - start};
}

uint64_t payload_offset(const qn_tlv_chain& c, qn_payload pl) {
    return pl.p ? static_cast<uint64_t>(pl.p - c.base) : 0;
}

void dump_details_payload(FILE* out, qn_payload pl) {
    fprintf(out, "\t\t\tTLV-Details\n");
    const char* labels[] = {"headOff", "tailOff", "minOff", "maxOff"};
    for (uint64_t i = 0; i < 4; ++i) fprintf(out, "\t\t\t%s: %" PRIu64 "\n", labels[i], qn_field_get(pl, {8 + 8 * i, 8}));
}

void dump_file_slot(FILE* out, qn_payload slot, uint64_t name_size, WalkStats& stats) {
    namespace F = TrackFilesExtended_t;
    const uint64_t id = qn_field_get(slot, F::id);
    if (id & 1) fprintf(out, "\t\t\t\tfile[%" PRIu64 ":%" PRIu64, (id >> 1) & 0x7FFFFFFF, id >> 32);
    else fprintf(out, "\t\t\t\tfile[%" PRIu64, id >> 32);
    const std::string name = qn_field_text(slot, {F::NAME, name_size});
    fprintf(out, "]:\t0x%" PRIX64 "\t%s\n", qn_field_get(slot, F::flags), name.c_str());
    stats.names += 1;
    stats.name_length += static_cast<unsigned>(name.size());
}

void dump_fnames_payload(FILE* out, const qn_tlv_chain& c, qn_payload pl, uint64_t len, WalkStats& stats) {
    namespace F = TrackFilesExtended_t;
    const uint64_t name_size = qn_field_get(pl, F::name_size), count = qn_field_get(pl, F::count);
    fprintf(out, "\t\t\tTLV-Filenames (%" PRId64 ")\n", static_cast<int64_t>(payload_offset(c, pl)));
    fprintf(out, "\t\t\tflags: 0x%" PRIx64 "\n", qn_field_get(pl, F::writer));
    fprintf(out, "\t\t\tmax size: %" PRIu64 "\n\t\t\tmax count: %" PRIu64 "\n", name_size, count);
    uint64_t slot_size, slots_bytes;
    const bool sized = !__builtin_add_overflow(name_size, F::SLOT_HDR, &slot_size) &&
                       !__builtin_mul_overflow(count, slot_size, &slots_bytes) && slots_bytes <= UINT64_MAX - 80;
    if (!sized || len < slots_bytes + 24 || len >= slots_bytes + 80) {
        fprintf(out, "\t\t\t\tCorrupt TLV\n");
        return;
    }
    int listed = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const qn_payload slot = qn_sub(pl, F::SLOTS + i * slot_size, slot_size);
        if (!slot.p) break;  // the image ended inside the record
        if (qn_field_get(slot, F::id) == UINT64_MAX) continue;
        dump_file_slot(out, slot, name_size, stats);
        ++listed;
    }
    fprintf(out, "\t\t\tcount: %d\n", listed);
}

void print_flag_words(FILE* out, uint32_t flags) {
    for (const FlagField& f : kSocketFlagWords) {
        const uint32_t value = (flags >> f.shift) & f.mask;
        if (value == 1) fputs(f.one, out);
        if (value == 2) fputs(f.two, out);
    }
}

void dump_socket_slot(FILE* out, qn_payload slot) {
    namespace S = TrackSocketExtended_t;
    const auto flags = static_cast<uint32_t>(qn_field_get(slot, S::flags));
    fprintf(out, "\t\t\tsd: %d, tid: %" PRIu64, static_cast<int>(qn_field_get(slot, S::fd) & 0x7FFFFFFF),
            qn_field_get(slot, S::tid));
    fprintf(out, " flags: 0x%x (", flags);
    print_flag_words(out, flags);
    // Each address its own buffer, so the two texts never show the same one.
    char local[64], remote[64];
    const qn_payload local_addr = qn_sub(slot, S::LOCAL, SockAddr::SIZE);
    const qn_payload remote_addr = qn_sub(slot, S::REMOTE, SockAddr::SIZE);
    qn_ipaddr_fill(local_addr, local, sizeof local);
    qn_ipaddr_fill(remote_addr, remote, sizeof remote);
    fprintf(out, ") %s:%d -> %s:%d\n", local, static_cast<int>(qn_field_get(local_addr, SockAddr::port)), remote,
            static_cast<int>(qn_field_get(remote_addr, SockAddr::port)));
    fprintf(out, "\t\t\t\trd: %" PRIu64, qn_field_get(slot, S::rd));
    fprintf(out, " wr: %" PRIu64, qn_field_get(slot, S::wr));
    fprintf(out, " resp: %u\n", static_cast<unsigned>(qn_field_get(slot, S::resp)));
}

void dump_sockets_payload(FILE* out, const qn_tlv_chain& c, qn_payload pl) {
    namespace S = TrackSocketExtended_t;
    const uint64_t count = qn_field_get(pl, S::count);
    fprintf(out, "\t\t\tTLV-Sockets (0x%" PRIx64 ")\n", payload_offset(c, pl));
    fprintf(out, "\t\t\tflags: 0x%" PRIx64 " count: 0x%" PRIX64 "\n", qn_field_get(pl, S::writer), count);
    for (uint64_t i = 0; i < count; ++i) {
        const qn_payload slot = qn_sub(pl, S::SLOTS + i * S::SLOT_SIZE, S::SLOT_SIZE);
        if (!slot.p) break;  // the record's len ends here, whatever count claims
        if (static_cast<uint32_t>(qn_field_get(slot, S::fd)) == UINT32_MAX) continue;
        dump_socket_slot(out, slot);
    }
}

void dump_proc_payload(FILE* out, const qn_tlv_chain& c, qn_payload pl) {
    namespace P = TrackProcess;
    const uint64_t flags = qn_field_get(pl, P::flags);
    fprintf(out, "\t\t\tpid: %d ppid: %d flags: 0x%" PRIX64 "\n\t\t\tname: %s\n",
            static_cast<int>(qn_field_get(pl, P::pid)), static_cast<int>(qn_field_get(pl, P::ppid)), flags,
            qn_field_text(pl, P::name).c_str());
    if (flags & P::FLAG_SNAPSHOT) fprintf(out, "\t\t\tSnapshot\n");
    const qn_payload times = qn_adjust_uname(pl);
    fprintf(out, "\t\t\tTLV-Unames (%" PRId64 ")\n",
            static_cast<int64_t>(times.p ? payload_offset(c, times) : payload_offset(c, pl) + P::TIMES));
    fprintf(out, "\t\t\texittime: %" PRIX64 "\n", qn_field_get(pl, P::exittime));
    fprintf(out, "\t\t\tusertime: %" PRIX64 "\n", qn_field_get(pl, P::usertime));
    fprintf(out, "\t\t\tsystime: %" PRIX64 "\n", qn_field_get(pl, P::systime));
    fprintf(out, "\t\t\tlibver: %u\n", static_cast<unsigned>(qn_get_libver(pl)));
    fprintf(out, "\t\t\tuname: %s\n", qn_field_text(pl, P::uname).c_str());
    fprintf(out, "\t\t\tcmdline: %s\n", qn_field_text(pl, P::cmdline).c_str());
    fprintf(out, "\t\t\tprocCount: %" PRIu64 "\n", qn_field_get(pl, P::procCount));
    fprintf(out, "\t\t\ttransactions count: %" PRIu64 "\n", qn_field_get(pl, P::transactions));
    fprintf(out, "\t\t\t\tsend_num: %" PRIu64 "\n", qn_field_get(pl, P::send_num));
    fprintf(out, "\t\t\t\trecv_num: %" PRIu64 "\n", qn_field_get(pl, P::recv_num));
    fprintf(out, "\t\t\t\ttio.bytesread: %" PRIu64 "\n", qn_field_get(pl, P::tio_bytesread));
    fprintf(out, "\t\t\t\ttio.byteswrit: %" PRIu64 "\n", qn_field_get(pl, P::tio_byteswrit));
    fprintf(out, "\t\t\tfio.bytesread: %" PRIu64 "\n", qn_field_get(pl, P::fio_bytesread));
    fprintf(out, "\t\t\tfio.byteswrit: %" PRIu64 "\n", qn_field_get(pl, P::fio_byteswrit));
}

void dump_payload(FILE* out, const qn_tlv_chain& c, uint64_t type, qn_payload pl, uint64_t len, WalkStats& stats) {
    switch (type) {
    case TLV_DETAILS: dump_details_payload(out, pl); break;
    case TLV_FNAMES: dump_fnames_payload(out, c, pl, len, stats); break;
    case TLV_SOCKETS: dump_sockets_payload(out, c, pl); break;
    case TLV_PROC: dump_proc_payload(out, c, pl); break;
    case TLV_THREAD:
        fprintf(out, "\t\t\ttid: %d flags: 0x%" PRIX64 "\n", static_cast<int>(qn_field_get(pl, Tracks::tid)),
                qn_field_get(pl, Tracks::flags));
        break;
    default: break;
    }
}

void count_record(WalkStats& stats, uint64_t type, uint32_t pid, uint64_t len) {
    const uint64_t bytes = len + kRecordHeaderShown;
    stats.per_type[type].count += 1;
    stats.per_type[type].bytes += bytes;
    stats.running += bytes;
    if (type == TLV_EMPTY || type == TLV_LOOPTOP) return;
    stats.tlv_count += 1;
    if (pid > kLargestCountedPid) return;
    Totals& t = stats.per_pid[pid];
    t.count += 1;
    t.bytes += bytes;
}

void dump_record_header(FILE* out, const qn_tlv_chain& c, uint64_t off, uint64_t type, uint64_t len,
                        const WalkStats& stats) {
    const uint64_t row = off & ~uint64_t{15};
    fprintf(out, "\ttlv %s (0x%" PRIx64 "/%" PRIx64 "/%" PRIu64 ")\tlen: %" PRIu64 " / %" PRIu64 "\n",
            qn_tlv_type_str(type), off, row, row, len, stats.running);
    const auto pid = static_cast<uint32_t>(word_at(c, off + QN_TLV_R_PID) >> 32);
    const auto ppid = static_cast<uint32_t>(word_at(c, off + QN_TLV_R_PID));
    fprintf(out, "\t\tpid: %u ppid: %u stime: %" PRIu64 " proc_off: 0x%x\n", pid, ppid,
            word_at(c, off + QN_TLV_R_STIME), static_cast<unsigned>((word_at(c, off + QN_TLV_R_WORD) & 0xFFFFFF) * 8));
    const uint64_t end = len <= c.size ? word_at(c, off + QN_TLV_HDR + len) : 0;
    fprintf(out, "\t\tstartVal: %" PRIX64 " endVal : %" PRIX64 "\n", word_at(c, off + QN_TLV_R_START), end);
}

void dump_statistics(FILE* out, const qn_tlv_chain& c, const WalkStats& stats) {
    fprintf(out, "\nFile Stats: name count %u, total name length %u, len/name %u\n", stats.names, stats.name_length,
            stats.names ? stats.name_length / stats.names : 0);
    fprintf(out, "tlvLast:  0x%" PRIx64 "\n", c.last);
    fprintf(out, "Total Count:  %" PRIu64 "\n", stats.running + 48);
    fprintf(out, "Total Length: %" PRIu64 "\n\n", c.last + QN_TLV_HDR - c.first);
    for (uint64_t type = 0; type < kTypeSlots; ++type) {
        const Totals& t = stats.per_type[type];
        if (t.count == 0) continue;
        fprintf(out, "Count[%" PRIu64 "] (%s) %" PRIu64 "\tSize %" PRIu64 "\n", type, qn_tlv_type_str(type), t.count,
                t.bytes);
    }
    fprintf(out, "\n");
    if (stats.per_pid.empty()) return;
    const char* rule = "---------------------------------\n";
    fprintf(out, "     pid    count     size\n%s", rule);
    Totals sum;
    for (const auto& [pid, t] : stats.per_pid) {
        fprintf(out, "%8d %8" PRIu64 " %8" PRIu64 "\n", static_cast<int>(pid), t.count, t.bytes);
        sum.count += t.count;
        sum.bytes += t.bytes;
    }
    fprintf(out, "%s         %8" PRIu64 " %8" PRIu64 "\n", rule, sum.count, sum.bytes);
}

// The segment changes while it is dumped (its writers, the defrag): a part of
// it is read once, by words as wide as the writers' own, and the copy dumped,
// so that the hex and the text of a line show the same bytes. Empty when there
// is no memory for the copy.
std::vector<uint8_t> live_copy(const uint8_t* from, size_t length) {
    std::vector<uint8_t> copy;
    try {
        copy.resize(length);
    } catch (const std::bad_alloc&) {
        return {};
    }
    size_t i = 0;
    for (; i < length && reinterpret_cast<uintptr_t>(from + i) % 8 != 0; ++i)
        copy[i] = __atomic_load_n(from + i, __ATOMIC_RELAXED);
    for (; i + 8 <= length; i += 8) {
        const uint64_t word = __atomic_load_n(reinterpret_cast<const uint64_t*>(from + i), __ATOMIC_RELAXED);
        memcpy(copy.data() + i, &word, sizeof word);
    }
    for (; i < length; ++i) copy[i] = __atomic_load_n(from + i, __ATOMIC_RELAXED);
    return copy;
}

void raw_dump_live(FILE* out, const char* label, const uint8_t* from, size_t length) {
    const std::vector<uint8_t> copy = live_copy(from, length);
    agent_utils::qn_raw_dump(out, label, copy.data(), copy.size());
}

// Walks the chain; returns when the walk ends, after its "TLV Count" line.
void walk_records(FILE* out, const qn_tlv_chain& c, int quiet, WalkStats& stats) {
    uint64_t off = c.first;
    for (;;) {
        const uint64_t type = word_at(c, off + QN_TLV_R_TYPE), len = word_at(c, off + QN_TLV_R_LEN);
        if (!qn_tlv_valid_in(c, reinterpret_cast<const _qn_tlv_type_struct*>(c.base + off))) fprintf(out, "Corrupt TLV\n");
        if (type == TLV_END || type > TLV_THREAD) {
            fprintf(out, "aborting dump due to tlv(%zu) type=%" PRIu64 "/0x%" PRIx64 "\n", static_cast<size_t>(off),
                    type, type);
            const uint64_t shown = c.size - off < kRecordHeaderShown ? c.size - off : kRecordHeaderShown;
            raw_dump_live(out, "tlv details tlv issue", c.base + off, shown);
            break;
        }
        count_record(stats, type, static_cast<uint32_t>(word_at(c, off + QN_TLV_R_PID) >> 32), len);
        if (!quiet) dump_record_header(out, c, off, type, len, stats);
        if (type == TLV_LOOPTOP) break;
        if (!quiet) dump_payload(out, c, type, claimed_payload(c, off, len), len, stats);
        if (len > c.size || off + len + kRecordHeaderShown > c.last) break;
        off += len + kRecordHeaderShown;
    }
    fprintf(out, "TLV Count:  %d\n", stats.tlv_count);
}

void utc_stamp(char* text, size_t size) {
    const time_t now = time(nullptr);
    tm parts{};
    gmtime_r(&now, &parts);
    strftime(text, size, "%Y-%m-%d-H%H-M%M-S%S", &parts);
}

uint64_t decimal_argument(int argc, char** argv, int index, uint64_t fallback) {
    if (argc <= index || !argv || !argv[index]) return fallback;
    return strtoull(argv[index], nullptr, 10);
}

// One line's hex text: bytes 7 to 0, " : ", bytes 15 to 8; absent bytes blank.
void hex_text(const uint8_t* line, size_t have, char* text) {
    char* at = text;
    for (int half = 0; half < 2; ++half) {
        if (half == 1) at += sprintf(at, " : ");
        for (int b = 7; b >= 0; --b) {
            const size_t i = static_cast<size_t>(half * 8 + b);
            at += i < have ? sprintf(at, "%02x", line[i]) : sprintf(at, "  ");
        }
    }
}

void full_line(FILE* out, const uint8_t* data, size_t length, size_t offset) {
    const size_t have = length - offset < 16 ? length - offset : 16;
    char text[64];
    hex_text(data + offset, have, text);
    fprintf(out, "0x%08zx (%08zu) : %s : ", offset, offset, text);
    for (size_t i = 0; i < have; ++i) {
        const uint8_t ch = data[offset + i];
        fputc(ch < 0x20 || ch > 0x7F ? '.' : ch, out);
    }
    fputc('\n', out);
}

}  // namespace

void qn_shm_dump_control_decode(FILE* stream, uint64_t features, int verbose) {
    for (int f = FEATURE_UNKNOWN; f <= FEATURE_MAX; ++f) {
        const bool on = (features >> f) & 1;
        if (verbose) fprintf(stream, "\t%s = %s\n", kFeatureNames[f], on ? "Enabled" : "Disabled");
        else if (on) fprintf(stream, "%s ", kFeatureNames[f]);
    }
}

void qn_shm_dump_control(FILE* stream, const uint8_t* segment) {
    const uint64_t features = qn_be::get64(segment + QN_CTL_FEATURE_WORDS);
    fprintf(stream, "Control (%p)\n", static_cast<const void*>(segment + QN_CTL_FEATURE_WORDS));
    fprintf(stream, "\tcontrol code bits: 0x%" PRIX64 "\n", features);
    // Decoded from the word alone: the dump never attaches or creates a ring.
    qn_shm_dump_control_decode(stream, features, 1);
    for (const ControlWord& w : kControlWords) fprintf(stream, "\t%s = %" PRIu64 "\n", w.label, qn_be::get64(segment + w.offset));
    fprintf(stream, "\n");
}

void qn_shm_dump_tlv_details(FILE* stream, const qn_tlv_chain& chain, int quiet) {
    if (!chain.base || chain.size < QN_TLV_FIRST + QN_TLV_OVERHEAD) {
        fprintf(stream, "Extended shared memory segment not present\n");
        return;
    }
    if (!quiet) qn_shm_dump_control(stream, chain.base);
    WalkStats stats;
    walk_records(stream, chain, quiet, stats);
    if (!quiet) dump_statistics(stream, chain, stats);
}

void qn_shm_dump_mem(FILE* stream, int argc, char** argv, const uint8_t* segment, uint64_t size) {
    if (!segment) return;
    const uint64_t start = decimal_argument(argc, argv, 2, 0) < size ? decimal_argument(argc, argv, 2, 0) : size;
    const uint64_t wanted = decimal_argument(argc, argv, 3, size - start);
    raw_dump_live(stream, nullptr, segment + start, wanted < size - start ? wanted : size - start);
}

void qn_shmem_dump(FILE* stream, int argc, char** argv) {
    char stamp[64];
    utc_stamp(stamp, sizeof stamp);
    fprintf(stream, "Dump timestamp : %s\n\n", stamp);
    auto* base = reinterpret_cast<uint8_t*>(qn_tlv_segment_get());
    const qn_tlv_chain chain = base ? qn_tlv_chain_open(base, QN_SHM_TLV_SIZE) : qn_tlv_chain{};
    qn_shm_dump_tlv_details(stream, chain, 0);
    fprintf(stream, "\n\n");
    qn_shm_dump_mem(stream, argc, argv, base, QN_SHM_TLV_SIZE);
    fprintf(stream, "\n\n");
}

void qn_ipaddr_fill(qn_payload address, char* text, size_t size) {
    if (!text || size == 0) return;
    const std::string own = qn_field_text(address, SockAddr::text);
    if (!own.empty()) {
        snprintf(text, size, "%s", own.c_str());
        return;
    }
    text[0] = '\0';
    char made[50] = "";
    qn_sock_to_saddr(address, made, sizeof made);
    snprintf(text, size, "%s", made);
}

namespace agent_utils {

void qn_raw_dump(FILE* stream, const char* label, const void* data, size_t length) {
    if (label) fprintf(stream, "%s\n", label);
    const auto* bytes = static_cast<const uint8_t*>(data);
    char previous[64] = "", current[64];
    size_t repeats = 0;
    for (size_t offset = 0; offset < length; offset += 16) {
        const size_t have = length - offset < 16 ? length - offset : 16;
        hex_text(bytes + offset, have, current);
        if (offset > 0 && strcmp(current, previous) == 0) {
            ++repeats;
            continue;
        }
        if (repeats == 1) full_line(stream, bytes, length, offset - 16);
        if (repeats > 1) fprintf(stream, "[0x%06zx]\n", repeats);
        repeats = 0;
        full_line(stream, bytes, length, offset);
        memcpy(previous, current, sizeof previous);
    }
    if (repeats == 0) return;
    if (repeats > 1) fprintf(stream, "[0x%06zx]\n", repeats - 1);
    full_line(stream, bytes, length, (length - 1) / 16 * 16);
}

}  // namespace agent_utils
