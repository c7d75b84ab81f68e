// The header lines of an answer from the platform go through the Retry-After
// parser; any byte string must give a delay of at most a day, without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/qn_data_collection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string headers(reinterpret_cast<const char*>(data), size);
    if (qn_retry_after_seconds(headers) > 86400) abort();
    return 0;
}
