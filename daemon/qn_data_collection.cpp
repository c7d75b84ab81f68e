#include "daemon/qn_data_collection.h"

// Stand-in until daemon/qn_data_collection lands.
void qn_data_collect_cleanup(const std::string& /*dir*/) {}
// Stand-in until daemon/qn_data_collection lands.
void qn_data_create_system_file(bool /*activate*/) {}
