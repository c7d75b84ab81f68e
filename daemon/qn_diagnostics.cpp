#include "daemon/qn_diagnostics.h"

// Stand-in until daemon/qn_diagnostics lands.
const char* qn_diag_handler(const collect_config& /*cfg*/, const char* /*dir*/) { return ""; }
// Stand-in until daemon/qn_diagnostics lands.
void qn_upload_diag(const collect_config& /*cfg*/) {}
