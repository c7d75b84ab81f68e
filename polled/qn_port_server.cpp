#include "polled/qn_port_server.h"

// Stand-in until polled/qn_port_server lands.
void qn_jmx_thread_stop() {}
