#include "exchange/qn_details_server.h"

#include <charconv>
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

template <typename Number>
void append_number(std::string& line, Number n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    line.append(digits, end);
}

// ".%06ld": a point and the number zero-padded to six characters, sign included.
void append_micros(std::string& line, long micros) {
    char digits[24];
    const unsigned long magnitude = micros < 0 ? 0ul - static_cast<unsigned long>(micros) : static_cast<unsigned long>(micros);
    const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    const long width = (end - digits) + (micros < 0 ? 1 : 0);
    line += '.';
    if (micros < 0) line += '-';
    if (width < 6) line.append(static_cast<size_t>(6 - width), '0');
    line.append(digits, end);
}

// "text:port" of an event address; the text is empty for a family without one.
void append_address(std::string& line, const uint8_t* address) {
    const qn_payload view{const_cast<uint8_t*>(address), kAddressView};
    char text[52] = "";
    qn_sock_to_saddr(view, text, sizeof text);
    line += '"';
    line += text;
    line += ':';
    append_number(line, static_cast<int>(qn_field_get(view, SockAddr::port)));
    line += '"';
}

bool append_to(void* line, const char* bytes, size_t length) {
    static_cast<std::string*>(line)->append(bytes, length);
    return true;
}

void append_quoted(std::string& line, const char* text) {
    line += '"';
    line += text;
    line += '"';
}

// The event line of an event record:
//   ["kind", "0|2", "server", seconds.micros, n1, n2, n3, "addr:port", "addr:port", "text"]
// built by appending, so it is never cut. False when it could not be made (logged).
bool event_line(const RecordView& r, std::string& line) {
    const uint8_t* p = r.at + kHeader;
    line.clear();
    line += '[';
    append_quoted(line, text_of(kKindTexts, p[8]));
    line += ", ";
    append_quoted(line, r.type == EVENT_FIRST ? "0" : "2");
    line += ", ";
    append_quoted(line, text_of(kServerTexts, p[9]));
    line += ", ";
    append_number(line, static_cast<long>(qn_be::get64(p + 0x10)));
    append_micros(line, static_cast<long>(qn_be::get64(p + 0x18)));
    for (const uint64_t at : {0, 4, 0x0C}) {
        line += ", ";
        append_number(line, static_cast<unsigned long>(qn_be::get32(p + at)));
    }
    line += ", ";
    append_address(line, p + 0x20);
    line += ", ";
    append_address(line, p + 0x58);
    line += ", \"";
    // Escaped straight into the line; a length of 0 would mean "up to a NUL" past the record.
    const uint64_t text_length = r.len - kEventText;
    if (text_length > 0 && !qn_json_escape_to(reinterpret_cast<const char*>(p + kEventText), text_length, append_to, &line)) {
        qn_log(3, 0, "json_encode_string_value failed");
        return false;
    }
    line += "\"]";
    return true;
}

enum class Outcome { Consumed, Full, Discarded };

// Hands one text or event record to the file.
Outcome deliver(_LogUploadFile* file, const log_data* source, const RecordView& r) {
    // One line buffer per reader thread, so a busy ring does not allocate per event.
    thread_local std::string text;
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
