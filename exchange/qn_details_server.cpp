#include "exchange/qn_details_server.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exchange/qn_details.h"
#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_socket_server.h"
#include "exchange/qn_tlv.h"
#include "foundation/json.h"
#include "foundation/qn_logging.h"
#include "logdata/qn_log_data_json.h"
#include "logdata/qn_log_monitor.h"

namespace {

constexpr uint64_t kRingSize = QN_SHM_DETAIL_SIZE;
constexpr uint64_t kHeader = 0x30;           // record header before the payload
constexpr uint64_t kLastTail = 0x1FFFF7;      // a tail beyond this has left the ring
constexpr uint64_t kEventText = 0x90;         // event payload before its text
constexpr uint64_t kAddressView = 32;         // the SockAddr part of an event address
// Each record moves the tail forward by at least a header: more records than
// that in one call means the records never reach the head.
constexpr uint64_t kMostRecordsPerCall = kRingSize / kHeader + 1;

enum RecordType : uint64_t { WRAP = 1, TEXT_FIRST = 2, TEXT_LAST = 3, EVENT_FIRST = 4, EVENT_LAST = 5 };

constexpr const char* kKindTexts[] = {"", "", "", "Data", "Login", "Connect", "Completion"};
constexpr const char* kServerTexts[] = {"", "PostgreSQL", "MySQL", "Oracle", "Apache", "Nginx", "Sybase"};

template <size_t N>
const char* text_of(const char* const (&table)[N], unsigned value) {
    return value < N ? table[value] : "";
}

struct Ring {
    uint8_t* base;
    uint64_t get(uint64_t word) const { return qn_be::get64(base + word); }
    void set_tail(uint64_t tail) const { qn_be::put64(base + QN_RING_TAIL_OFF, tail); }
    void discard_to_head() const { set_tail(get(QN_RING_HEAD_OFF)); }
};

// One record's shape, each field fetched once.
struct RecordView {
    uint64_t tail;
    uint8_t* at;
    uint64_t type;
    uint64_t len;
    uint32_t pid;
};

struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};

void log_out_of_range(const Ring& ring, const uint8_t* record) {
    qn_log(2, 0, "tlv %p is not within range of segment %p or is not valid.", static_cast<const void*>(record),
           static_cast<const void*>(ring.base));
}

void log_bounds(const RecordView& r) {
    qn_log(2, 0, "Bounds error in details.  tailOff = %" PRIu64 ", tlv length = %" PRIu64 ", for pid %d", r.tail, r.len,
           static_cast<int>(r.pid));
}

// The record at the tail, when it lies within [minOff, maxOff] with its
// header inside the ring and carries the start marker.
bool locate(const Ring& ring, uint64_t tail, RecordView& r) {
    const uint64_t min = ring.get(QN_RING_MIN_OFF), max = ring.get(QN_RING_MAX_OFF);
    uint8_t* at = ring.base + QN_RING_DATA + (tail < kRingSize ? tail : 0);
    if (tail < min || tail > max || tail > kRingSize - QN_RING_DATA - kHeader ||
        qn_be::get64(at) != QN_TLV_START_MARK) {
        log_out_of_range(ring, at);
        return false;
    }
    r = {tail, at, qn_be::get64(at + 0x08), qn_be::get64(at + 0x10), qn_be::get32(at + 0x18)};
    return true;
}

bool payload_inside(const RecordView& r) {
    return r.len <= kRingSize && QN_RING_DATA + r.tail + kHeader + r.len <= kRingSize;
}

void consume(const Ring& ring, const RecordView& r, int& consumed) {
    ++consumed;
    if (r.tail + r.len + kHeader > kLastTail) {
        log_bounds(r);
        ring.discard_to_head();
        return;
    }
    ring.set_tail(r.tail + r.len + kHeader);
}

std::string address_text(const uint8_t* address, int& port) {
    const qn_payload view{const_cast<uint8_t*>(address), kAddressView};
    char text[52] = "";
    qn_sock_to_saddr(view, text, sizeof text);
    port = static_cast<int>(qn_field_get(view, SockAddr::port));
    return text;
}

// The event line of an event record; false when it could not be made (logged).
bool event_line(const RecordView& r, std::string& line) {
    const uint8_t* p = r.at + kHeader;
    const std::unique_ptr<char, FreeDeleter> text(
        qn_json_encode_string_value(reinterpret_cast<const char*>(p + kEventText), r.len - kEventText));
    if (!text) {
        qn_log(3, 0, "json_encode_string_value failed");
        return false;
    }
    int port1 = 0, port2 = 0;
    const std::string first = address_text(p + 0x20, port1), second = address_text(p + 0x58, port2);
    const char* kind = text_of(kKindTexts, p[8]);
    const char* server = text_of(kServerTexts, p[9]);
    // Room for every text in full: the line is never cut.
    const size_t room = strlen(kind) + strlen(server) + strlen(text.get()) + first.size() + second.size() + 160;
    line.resize(room);
    const int n = snprintf(line.data(), room, "[\"%s\", \"%s\", \"%s\", %ld.%06ld, %lu, %lu, %lu, \"%s:%d\", \"%s:%d\", \"%s\"]",
                           kind, r.type == EVENT_FIRST ? "0" : "2", server, static_cast<long>(qn_be::get64(p + 0x10)),
                           static_cast<long>(qn_be::get64(p + 0x18)), static_cast<unsigned long>(qn_be::get32(p)),
                           static_cast<unsigned long>(qn_be::get32(p + 4)), static_cast<unsigned long>(qn_be::get32(p + 0x0C)),
                           first.c_str(), port1, second.c_str(), port2, text.get());
    if (n < 0 || static_cast<size_t>(n) >= room) {
        qn_log(2, 0, "snprintf() error %d, errno %d", n, errno);
        return false;
    }
    line.resize(static_cast<size_t>(n));
    return true;
}

enum class Outcome { Consumed, Full, Discarded };

// Hands one text or event record to the file.
Outcome deliver(_LogUploadFile* file, const log_data* source, const RecordView& r) {
    std::string text;
    if (r.type == TEXT_FIRST || r.type == TEXT_LAST) {
        // A local copy bounded by len: the filter reads a C string.
        text.assign(reinterpret_cast<const char*>(r.at + kHeader), r.len);
        text.resize(strlen(text.c_str()));
    } else if (!event_line(r, text)) {
        return Outcome::Consumed;
    }
    if (!filter_allows_contents(source, text.c_str())) return Outcome::Consumed;
    const int length = static_cast<int>(r.type <= TEXT_LAST ? r.len : text.size());
    if (upload_file_out_of_space(file, source->limit, length)) return Outcome::Full;
    upload_file_add_event(file, text.c_str(), length);
    return Outcome::Consumed;
}

}  // namespace

int qn_details_ring_of(int log_type) {
    switch (log_type) {
    case LOG_TYPE_EVENT_DETAILS: return DETAIL_SOCKFILE;
    case LOG_TYPE_SQL_DETAILS: return DETAIL_SQL;
    case LOG_TYPE_URL_DETAILS: return DETAIL_URL;
    default: return 0;
    }
}

int read_events_from_shm(_LogUploadFile* file, const log_data* source, int* stop) {
    if (!file || !source || !stop || *stop) return 0;
    const int n = qn_details_ring_of(source->type);
    const Ring ring{n ? qn_detailSeg[n].load() : nullptr};
    if (!ring.base) return 0;
    int consumed = 0;
    int wraps = 0;
    for (uint64_t turns = 0; !*stop; ++turns) {
        const uint64_t tail = ring.get(QN_RING_TAIL_OFF);
        if (tail == ring.get(QN_RING_HEAD_OFF)) break;
        RecordView r{};
        if (!locate(ring, tail, r)) {
            ring.discard_to_head();
            break;
        }
        // The library never laps the reader, so one call meets at most one wrap;
        // a second one, or records that never reach the head, would spin.
        if (turns > kMostRecordsPerCall || (r.type == WRAP && wraps > 0)) {
            log_out_of_range(ring, r.at);
            ring.discard_to_head();
            break;
        }
        if (r.type == WRAP) {
            ++wraps;
            ring.set_tail(ring.get(QN_RING_MIN_OFF));
            continue;
        }
        if (r.type == 0 || r.type > EVENT_LAST) {
            qn_log(2, 0, "Unknown event type in shared memory: %" PRIx64 " tlv: %p", r.type, static_cast<void*>(r.at));
            ring.discard_to_head();
            continue;
        }
        // The whole record inside the ring, and an event long enough for its fixed part.
        if (!payload_inside(r) || (r.type >= EVENT_FIRST && r.len < kEventText)) {
            ++consumed;
            log_bounds(r);
            ring.discard_to_head();
            continue;
        }
        const Outcome outcome = deliver(file, source, r);
        if (outcome == Outcome::Full) {
            *stop = 1;
            break;
        }
        consume(ring, r, consumed);
    }
    return consumed;
}
