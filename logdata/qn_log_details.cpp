#include "logdata/qn_log_details.h"

// Stand-in until the details threads land: the thread ends at once, so
// stop_log_threads joins it without waiting.
void* qn_log_details_thread(void* /*source*/) { return nullptr; }
