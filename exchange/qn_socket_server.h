// Socket records of the shared segment: the claim on a SOCKETS record's writer
// word and the text of a socket address. Called by the process tree's socket
// harvest (collection/qn_snapshot_collector) and by the detail-ring reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange/qn_tlv.h"

// Takes the writer word (the 4 bytes at TrackSocketExtended_t::writer) from the
// library: true when taken. The holder gives it back by storing QN_WRITER_FREE.
bool qn_sock_writer_collector(void* writer);

// Writes the text of a SockAddr view into text (size bytes) and returns its
// kind: 1 IPv4 (family 2), 2 IPv6 (family 26). A name (family 0xDEAD) is
// copied and gives 0; any other family leaves text alone and gives 0.
int qn_sock_to_saddr(qn_payload addr, char* text, size_t size);
