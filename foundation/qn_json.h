// The streaming JSON writer: every JSON document the agent writes goes through it.
// Used by the data directory, the system file, log uploads and the dumps.
#pragma once

struct _jsonOutFile;

_jsonOutFile* qn_jsonOutfileFromFileDesc(int fd);
void qn_closeJsonOutfile(_jsonOutFile* jout);
