// Temporary stand-ins, removed when the modules land.
#include "daemon/qn_config_calls.h"
#include <sys/stat.h>
#include <string>
#include "daemon/qn_collection_path.h"
void qn_monitor_config(const char*) {}
void qn_control_set_enabled(int, int) {}
std::shared_ptr<const SocketFilters> qn_init_socket_filters(_qn_key_value_t*) { return nullptr; }
namespace agent_utils {
int qn_recursive_mkdir(const char* path, int mode, int, const char*) { return mkdir(path, mode); }
int qn_chgrp(const char*, const char*) { return 0; }
}
CollectionPath g_collection_path;
void CollectionPath::qn_set_backtrace_path(const std::string& d) { backtrace_file = d + "/.backtrace"; coredump_file = d + "/.coredump"; }
