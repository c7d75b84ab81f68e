#include "daemon/qn_collector.h"

#include "foundation/qn_logging.h"

int varnikd_main(int /*argc*/, char** /*argv*/) {
    qn_init_logging(true);
    qn_write_log("varnikd skeleton");
    return 0;
}
