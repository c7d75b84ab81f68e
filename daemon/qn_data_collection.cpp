// Stand-in until qn_data_collection lands: the gate always allows writing, and
// a system file is written and published without activation or caching.
#include "daemon/qn_data_collection.h"

#include "collection/qn_os.h"
#include "daemon/qn_config.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_utils.h"

std::atomic<unsigned int> g_new_upload_files{0};

namespace agent_utils {
bool qn_should_create_data(bool /*force*/) { return true; }
}  // namespace agent_utils

// Stand-in until daemon/qn_data_collection lands.
void qn_data_collect_cleanup(const std::string& /*dir*/) {}

void qn_data_create_system_file(bool /*activate*/) {
    char name[kUploadNameSize];
    if (!agent_utils::qn_buildSystemFileName(name)) return;
    JsonOutfile out(qn_openJsonOutfile(name));
    if (!out) return;
    qn_os_createSystemFileToUpload(out.get());
    out.reset();
    agent_utils::qn_expose_upload_file(name);
}
