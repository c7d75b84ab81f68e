// Socket records of the shared segment: the claim on a SOCKETS record's writer
// word and the harvest that turns its slots into transactions of deltas.
// Called by the process tree each collect tick; the address text also by the detail-ring reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange/qn_tlv.h"

class ProcessSnapshot;

// Takes the writer word (the 4 bytes at TrackSocketExtended_t::writer) from the
// library: true when taken. The holder gives it back by storing QN_WRITER_FREE.
bool qn_sock_writer_collector(void* writer);

// Harvests the 100 slots of a SOCKETS payload into target.transactions; the
// caller holds the writer word. proc is the TrackProcess payload of the same
// process. True when all 100 slots are free afterwards.
bool qn_harvest_socks(ProcessSnapshot& target, qn_payload sockets, qn_payload proc);

// A slot's Unix seconds and microseconds as 100 ns units since 1601.
uint64_t _socket_time_adjust(qn_payload proc, uint64_t seconds, uint64_t microseconds);

// Writes the text of a SockAddr view into text (size bytes) and returns its
// kind: 1 IPv4 (family 2), 2 IPv6 (family 26). A name (family 0xDEAD) is
// copied and gives 0; any other family leaves text alone and gives 0.
int qn_sock_to_saddr(qn_payload addr, char* text, size_t size);
