// Summaries over longer periods: with SummaryPeriod set, each collect tick feeds
// a system summary and one summary per process instead of writing a data
// directory; at each summary boundary (wall-clock multiples of SummaryPeriod) one
// entry is written with s_sum.jvl, procsums and the waiting polled-data results,
// and the next period opens from the boundary's sample.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "collection/process_summary.h"
#include "collection/system_summary.h"

class CycleClock;
struct DataEntry;
class ProcTree;
class PolledProcessManager;
class ProcessSnapshot;

using ProcessSummaryMap = std::unordered_map<SummaryKey, ProcessSummary, SummaryKeyHash>;

class DataSummary {
public:
    // clock: the collection thread's clocks, which place the boundaries.
    explicit DataSummary(std::shared_ptr<CycleClock> clock);

    // now: monotonic ms taken at the start of the collect tick.
    void run(uint64_t now, ProcTree& tree, PolledProcessManager& manager);

    // False when this tick adds nothing: the first use only opens the period.
    bool _handle_config_change(uint64_t now);
    void _next_summary_update();

    uint32_t period_ms = 0;
    uint64_t next_summary_ms = 0;
    SystemSummary system;
    ProcessSummaryMap process_summaries;

private:
    void _write_entry(const SystemSnapshot& snapshot, uint64_t now);
    bool _system_summary_create(const DataEntry& entry, const SystemSnapshot& snapshot, uint64_t now);
    bool _process_summaries_create(const DataEntry& entry);

    std::shared_ptr<CycleClock> clock;
};

// Adds a sample to the process's summary in map, opening one when it has none.
void _process_summary_map_update(ProcessSummaryMap& map, const ProcessSnapshot& snapshot, uint64_t now);
