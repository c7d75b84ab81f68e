// Data cache, data keep and system-file staging of the data directory.
#pragma once

#include <string>

void qn_data_collect_cleanup(const std::string& dir);
void qn_data_create_system_file(bool activate);
