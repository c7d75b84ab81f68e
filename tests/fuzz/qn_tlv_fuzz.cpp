// Lays the input out as an image of segment 'X' and runs every chain
// operation over it: walk, validate, payload accessors, search, compaction
// and delete. Input: 8 bytes of closing-record offset, then the chain bytes
// from the first record on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exchange/qn_tlv.h"

namespace {

void read_payload(const qn_tlv_chain& c, _qn_tlv_type_struct* r) {
    qn_payload pl = qn_tlv_payload_in(c, r);
    volatile uint64_t sink = qn_tlv_pid_of(r) + qn_tlv_stime_of(r) + qn_tlv_word_of(r);
    switch (qn_tlv_type_of(r)) {
    case TLV_PROC: {
        sink = sink + qn_get_libver(pl) + qn_field_get(qn_adjust_uname(pl), {0x08, 8});
        sink = sink + qn_field_text(pl, TrackProcess::name).size() + qn_field_text(pl, TrackProcess::uname).size() +
               qn_field_text(pl, TrackProcess::cmdline).size();
        break;
    }
    case TLV_SOCKETS:
        for (uint64_t i = 0; i < TrackSocketExtended_t::SLOT_COUNT; ++i) {
            qn_payload slot = qn_socket_slot(pl, i);
            qn_payload remote = qn_sub(slot, TrackSocketExtended_t::REMOTE, SockAddr::SIZE);
            sink = sink + qn_field_get(slot, TrackSocketExtended_t::flags) + qn_field_get(remote, SockAddr::port) +
                   qn_field_text(remote, SockAddr::text).size();
        }
        break;
    case TLV_FNAMES:
        for (uint64_t i = 0; i < 64; ++i) {
            qn_payload slot = qn_file_slot(pl, i);
            sink = sink + qn_field_get(slot, TrackFilesExtended_t::flags) +
                   qn_field_text(slot, {TrackFilesExtended_t::NAME, 0}).size();
        }
        break;
    case TLV_THREAD:
        sink = sink + qn_field_get(pl, Tracks::tid) + qn_field_get(pl, Tracks::ctime);
        break;
    default:
        break;
    }
    (void)sink;
}

size_t walk(const qn_tlv_chain& c, bool delete_some) {
    size_t steps = 0;
    for (_qn_tlv_type_struct* r = qn_tlv_next_in(c, nullptr); r; r = qn_tlv_next_in(c, r)) {
        if (++steps > c.size / QN_TLV_OVERHEAD + 1) __builtin_trap();  // a walk must end
        if (!qn_tlv_valid_in(c, r)) __builtin_trap();
        read_payload(c, r);
        if (delete_some && steps % 3 == 0) qn_tlv_delete_in(c, r);
    }
    return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    std::vector<uint8_t> image(QN_TLV_FIRST + size - 8, 0);
    std::memcpy(image.data() + QN_TLV_LAST_OFF, data, 8);
    std::memcpy(image.data() + QN_TLV_FIRST, data + 8, size - 8);
    qn_tlv_chain c = qn_tlv_chain_open(image.data(), image.size());

    walk(c, false);
    qn_tlv_traverse_type_in(c, nullptr, TLV_PROC, nullptr, 1);
    if (_qn_tlv_type_struct* first = qn_tlv_next_in(c, nullptr)) {
        qn_tlv_delete_in(c, qn_tlv_local_copy_in(c, first));
    }
    qn_tlv_defrag_in(c);
    walk(c, true);
    qn_tlv_defrag_in(c);
    walk(c, false);
    return 0;
}
