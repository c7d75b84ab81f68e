// Feeds arbitrary patterns, in both syntaxes, to the guarded regcomp: what it
// lets through must compile within the fuzzer's memory limit, and its measure
// must end on every text.
#include <cstddef>
#include <cstdint>
#include <regex.h>
#include <string>

#include "foundation/qn_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int flags = (data[0] & 1 ? REG_EXTENDED : 0) | (data[0] & 2 ? REG_ICASE : 0) | REG_NOSUB;
    const std::string pattern(reinterpret_cast<const char*>(data) + 1, size - 1);
    regex_t regex;
    if (agent_utils::qn_regcomp(&regex, pattern.c_str(), flags) == 0) regfree(&regex);
    return 0;
}
