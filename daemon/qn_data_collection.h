// The data-writing gate, the count of new upload entries, and the data cache
// and system-file staging of the data directory. Every producer of upload data
// asks the gate; the collection thread and the log threads count what they publish.
#pragma once

#include <atomic>
#include <string>

// Entries published since the last upload pass began; reset by the upload pass.
extern std::atomic<unsigned int> g_new_upload_files;

namespace agent_utils {
bool qn_should_create_data(bool force);
}  // namespace agent_utils

void qn_data_collect_cleanup(const std::string& dir);
void qn_data_create_system_file(bool activate);
