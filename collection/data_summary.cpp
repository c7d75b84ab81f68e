// Stand-in until data_summary lands: a summary tick writes nothing.
#include "collection/data_summary.h"

void DataSummary::run(uint64_t /*now*/, ProcTree& /*tree*/, PolledProcessManager& /*manager*/) {}
