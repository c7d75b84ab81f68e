#include "daemon/qn_config_test.h"

// Stand-in until daemon/qn_config_test lands.
void qn_test_config_init() {}
