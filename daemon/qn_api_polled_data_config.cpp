#include "daemon/qn_api_polled_data_config.h"

// Stand-in until daemon/qn_api_polled_data_config lands: no platform, a failure.
int qn_get_polled_config(char** /*out*/, const collect_config& /*cfg*/) { return 0; }
