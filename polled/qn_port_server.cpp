#include "polled/qn_port_server.h"

// Stand-in until polled/qn_port_server lands.
void qn_jmx_thread_stop() {}

// Stand-in until polled/qn_port_server lands: no merged bean list is ever present.
void qn_jmx_bean_list_get(const char* /*dir*/) {}

// Stand-in until polled/qn_port_server lands.
void qn_jmx_thread_restart_if_needed(port_thread_info_type* /*info*/) {}
// Stand-in until polled/qn_port_server lands.
void qn_jmx_config_update() {}
// Stand-in until polled/qn_port_server lands: there is no JMX thread to ask.
void qn_jmx_bean_list_request() {}
