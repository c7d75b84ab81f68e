// Stand-in until data_summary lands: a summary tick writes nothing.
#include "collection/data_summary.h"

// Stand-in until the summaries land: no summary is written.
void DataSummary::run(uint64_t /*now*/, ProcTree& /*tree*/, PolledProcessManager& /*manager*/) {}
