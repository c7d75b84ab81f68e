// Summaries over longer periods: with SummaryPeriod set, each collect tick feeds
// the summaries instead of writing a data directory; a summary directory is
// written at each summary boundary.
#pragma once

#include <cstdint>

class ProcTree;
class PolledProcessManager;

class DataSummary {
public:
    // now: monotonic ms taken at the start of the collect tick.
    void run(uint64_t now, ProcTree& tree, PolledProcessManager& manager);
};
