#include "exchange/qn_files_server.h"

#include <cstdlib>
#include <cstring>

#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_exchange.h"

// The newest file-monitor pattern (a malloc'ed text, NULL for none) waiting
// for the collection thread.
msg_exchange_slot g_monitor_mailbox{nullptr};

void qn_monitor_config(const char* pattern) {
    char* copy = pattern ? strdup(pattern) : nullptr;
    if (pattern && !copy) return;
    void* displaced = nullptr;
    msg_exchange_msg_set(&g_monitor_mailbox, copy, &displaced);
    free(displaced);  // posted earlier and never taken
}

// Stand-in until the file harvest lands: there is no pattern to adopt.
void qn_monitor_output_start() {}

bool qn_filename_writer_collector(void* writer) {
    return writer && qn_be::cas32(writer, QN_WRITER_FREE, QN_WRITER_AGENT);
}

// Stand-in until the file harvest lands: no slot is read, none is freed.
bool qn_harvest_filenames(std::list<FileSnapshot>& /*files*/, qn_payload /*fnames*/, bool /*consume*/,
                          uint32_t /*pid*/) {
    return false;
}

// Stand-in until the file harvest lands: nothing waits to be moved.
void qn_populate_file_monitor(ProcessSnapshot& /*snapshot*/) {}
