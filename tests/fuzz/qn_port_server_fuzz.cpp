// Random frames into the port thread's message handling: the first byte picks
// the message id (or takes the next four bytes as one), the rest is the payload
// as any local user could send it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/qn_logging.h"
#include "polled/qn_polled_data.h"
#include "polled/qn_port_server.h"

namespace {

// Values count only for a JMX command of the client's own user: give root one.
void configure_once() {
    static const bool configured = [] {
        std::string doc = R"({"commands": [{"name": "heap", "interval": "30", "username": "root",
            "jmx": {"process": "app", "object": "java.lang:type=Memory", "attribute": "HeapMemoryUsage"}}]})";
        pd_config_process(doc.data());
        return true;
    }();
    (void)configured;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    configure_once();
    static const uint32_t ids[] = {PORT_MSG_IDENTIFY, PORT_MSG_JMX_VALUES, PORT_MSG_BEAN_LIST, PORT_MSG_STOP};
    uint32_t id = ids[data[0] % 4];
    size_t at = 1;
    if (data[0] >= 0xf0 && size >= 5) {
        memcpy(&id, data + 1, 4);
        at = 5;
    }
    std::vector<char> payload(data + at, data + size);
    const long peer_uid = data[0] & 0x80 ? 0 : 65534;
    _jmx_handle_message_for_test(id, payload.empty() ? nullptr : payload.data(),
                                 static_cast<uint32_t>(payload.size()), peer_uid);
    pd_results_cleanup();
    return 0;
}
