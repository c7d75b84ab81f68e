#include "daemon/qn_config_test.h"

// Stand-in until daemon/qn_config_test lands.
void qn_test_config_init() {}
// Stand-in until daemon/qn_config_test lands: no test log configuration.
const char* qn_test_config_log_get() { return nullptr; }
