// Temporary: what the settings loader calls in modules that land separately.
#pragma once
#include <map>
#include <memory>
#include <string>
#include "foundation/qn_proc_filter.h"
struct _qn_key_value_t;
void qn_monitor_config(const char* pattern);
void qn_control_set_enabled(int feature, int on);
std::shared_ptr<const SocketFilters> qn_init_socket_filters(_qn_key_value_t* list);
namespace agent_utils {
int qn_recursive_mkdir(const char* path, int mode, int setgid, const char* group);
int qn_chgrp(const char* path, const char* group);
}
