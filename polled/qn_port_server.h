// The JMX port server: talks to the Java daemons over the port protocol and
// merges their bean lists. The collection thread moves the merged bean list
// into each data directory.
#pragma once

void qn_jmx_thread_stop();
// dir ends with '/'; moves the merged bean list in as "jmx_bean_list" when one is present.
void qn_jmx_bean_list_get(const char* dir);
