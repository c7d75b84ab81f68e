// Stand-in until qn_port_server lands: no merged bean list is ever present.
#include "polled/qn_port_server.h"

void qn_jmx_bean_list_get(const char* /*dir*/) {}
