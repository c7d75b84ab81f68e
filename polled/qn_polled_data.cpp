#include "polled/qn_polled_data.h"

// Stand-in until polled/qn_polled_data lands.
void pd_config_process(char* /*text*/) {}
// Stand-in until polled/qn_polled_data lands.
void pd_stop() {}
