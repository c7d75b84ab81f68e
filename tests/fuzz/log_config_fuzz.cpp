// Feeds arbitrary texts to the log configuration reader; the table it builds
// is released each time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "logdata/qn_log_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    get_log_config_info_json(text.c_str(), text.size());
    stop_log_threads();
    return 0;
}
