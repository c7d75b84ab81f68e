// Runs the socket harvest over a SOCKETS payload made of the input, as a
// hostile library could leave it: twice, for a running and for an exited
// process. Input: one byte of mode, then the payload bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "collection/snapshots.h"
#include "collection/qn_snapshot_collector.h"
#include "exchange/qn_socket_server.h"
#include "exchange/qn_tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> sockets(data + 1, data + size);
    std::vector<uint8_t> proc(0x270, 0);
    if (mode & 1) std::memcpy(&proc[0x160], data, size < 9 ? size : 9);  // some exit time
    qn_payload view{sockets.data(), sockets.size()};
    ProcessSnapshot target;
    target.Running = (mode & 2) == 0;
    qn_harvest_socks(target, view, {proc.data(), proc.size()});
    target.Running = !target.Running;
    qn_harvest_socks(target, view, {proc.data(), proc.size()});
    char text[52];
    for (uint64_t i = 0; i < TrackSocketExtended_t::SLOT_COUNT; ++i) {
        qn_payload slot = qn_socket_slot(view, i);
        qn_sock_to_saddr(qn_sub(slot, TrackSocketExtended_t::LOCAL, SockAddr::SIZE), text, sizeof text);
    }
    return 0;
}
