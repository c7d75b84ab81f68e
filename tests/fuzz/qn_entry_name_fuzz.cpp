// Entry names found in the data directory and hexadecimal address texts go
// through these parsers; any byte string must be handled without a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/qn_proc_filter.h"
#include "foundation/qn_time_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qn_time_to_seconds_since_epoch(text.c_str(), "varnik-%Y-%m-%d-H%H-M%M-S%S");
    char address[48];
    agent_utils::qn_convert_ip_str(size % 2 == 0, text.c_str(), address, sizeof address);
    const size_t half = text.find('\n');
    if (half != std::string::npos)
        qn_proc_token_check(text.substr(0, half).c_str(), text.c_str() + half + 1, static_cast<int>(size % 2));
    return 0;
}
