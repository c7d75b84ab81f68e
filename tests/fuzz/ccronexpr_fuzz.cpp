// Feeds arbitrary texts to the cron parser and asks every parsed record for
// its next and previous times.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/ccronexpr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cron_expr expr{};
    const char* error = nullptr;
    cron_parse_expr(text.c_str(), &expr, &error);
    if (!error) {
        cron_next(&expr, 1609459200);
        cron_prev(&expr, 1609459200);
    }
    return 0;
}
