#include "foundation/qn_json.h"

// Stand-in until qn_json lands.
_jsonOutFile* qn_jsonOutfileFromFileDesc(int /*fd*/) { return nullptr; }

// Stand-in until qn_json lands.
void qn_closeJsonOutfile(_jsonOutFile* /*jout*/) {}
