// The JMX port server thread.
#pragma once

struct port_thread_info_type;

void qn_jmx_thread_stop();
void qn_jmx_thread_restart_if_needed(port_thread_info_type* info);
void qn_jmx_config_update();
