// A readable dump of segment 'X' for diagnosis: time stamp, control block,
// every record with its decoded payload, statistics and a folded hex dump.
// Written by -x shmem and into the diagnostic bundle. It only reads the
// segment, and never reads outside it whatever the records claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "exchange/qn_tlv.h"

// argv[2] and argv[3], when given: start offset and length of the hex dump.
void qn_shmem_dump(FILE* stream, int argc, char** argv);

// Control block, records and statistics of a chain (the live one: qn_tlv_chain_open
// of segment 'X'); quiet prints only the record count. A null base: "not present".
void qn_shm_dump_tlv_details(FILE* stream, const qn_tlv_chain& chain, int quiet);
void qn_shm_dump_control(FILE* stream, const uint8_t* segment);
void qn_shm_dump_control_decode(FILE* stream, uint64_t features, int verbose);
void qn_shm_dump_mem(FILE* stream, int argc, char** argv, const uint8_t* segment, uint64_t size);

// Address text of a SockAddr: its own text field, else one made from the address.
void qn_ipaddr_fill(qn_payload address, char* text, size_t size);

namespace agent_utils {
// Lines of 16 bytes, repeated lines folded into a count.
void qn_raw_dump(FILE* stream, const char* label, const void* data, size_t length);
}  // namespace agent_utils
