#include "logdata/qn_log_monitor.h"

// Stand-in until logdata/qn_log_monitor lands.
void start_log_threads(const char* /*log_config_file*/) {}
// Stand-in until logdata/qn_log_monitor lands.
void stop_log_threads() {}

log_monitor_holder& qn_log_monitor_holder() {
    static log_monitor_holder holder;
    return holder;
}
