// The JMX port server: talks to the Java daemons over the port protocol and
// merges their bean lists. The collection thread moves the merged bean list
// into each data directory; the collector loop starts and refreshes the thread.
#pragma once

struct port_thread_info_type;

void qn_jmx_thread_stop();
// dir ends with '/'; moves the merged bean list in as "jmx_bean_list" when one is present.
void qn_jmx_bean_list_get(const char* dir);
// Restarts the thread when info differs from what it runs with. info is read
// during the call only: the thread keeps a copy of its own.
void qn_jmx_thread_restart_if_needed(port_thread_info_type* info);
void qn_jmx_config_update();
// Asks the JMX thread for a bean-list collection (the "jmx_bean_list" event).
void qn_jmx_bean_list_request();
