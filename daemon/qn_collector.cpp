#include "daemon/qn_collector.h"

#include <cstdio>
#include <unistd.h>

#include "foundation/qn_logging.h"

// Stand-in until daemon/qn_collector lands.
int g_debug = 0;
// Stand-in until daemon/qn_collector lands.
int g_upload_app_config_init = 0;
// Stand-in until daemon/qn_collector lands.
char* g_polled_config_text = nullptr;
// Stand-in until daemon/qn_collector lands.
unsigned char g_server_requests[11] = {};

// Stand-in until daemon/qn_collector lands.
void _unpreload_intercept_library() {}

// Stand-in until daemon/qn_collector lands.
void qn_agent_exit(int status) {
    fflush(nullptr);
    _exit(status);
}

int varnikd_main(int /*argc*/, char** /*argv*/) {
    qn_init_logging(true);
    qn_write_log("varnikd skeleton");
    return 0;
}
