// Feeds arbitrary text to the parsers of /proc/<pid>/stat and status, and to
// the builders of the swap and instruction-set listings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/plat_process.h"
#include "platform/plat_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    plat::TaskStat st;
    if (plat::parse_task_stat(text, size, st) && strnlen(st.name, sizeof st.name) == sizeof st.name) __builtin_trap();
    plat::TaskStatus status;
    plat::parse_task_status(text, size, status);
    const std::string_view view(text, size);
    plat::swap_listing_from(view);
    plat::isa_listing_from(view);
    return 0;
}
