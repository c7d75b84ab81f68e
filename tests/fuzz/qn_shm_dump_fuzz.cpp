// Dumps a segment image whose chain part is the input, as any local user
// could leave segment 'X': the dump must stay inside the image and end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "exchange/qn_shm_dump.h"
#include "exchange/qn_tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input starts at the stored closing offset (0x1008), just before the first record.
    std::vector<uint8_t> image(0x1008 + size, 0);
    if (size) std::memcpy(image.data() + 0x1008, data, size);
    static FILE* sink = fopen("/dev/null", "w");
    const qn_tlv_chain chain = qn_tlv_chain_open(image.data(), image.size());
    qn_shm_dump_tlv_details(sink, chain, 0);
    qn_shm_dump_tlv_details(sink, chain, 1);
    agent_utils::qn_raw_dump(sink, "fuzz", data, size);
    return 0;
}
