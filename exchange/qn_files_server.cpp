#include "exchange/qn_files_server.h"

// Stand-in until the file harvest lands: nothing takes the pattern yet.
void qn_monitor_config(const char* /*pattern*/) {}

// Stand-in until the file harvest lands: there is no pattern to adopt.
void qn_monitor_output_start() {}
