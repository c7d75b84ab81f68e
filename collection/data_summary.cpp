#include "collection/data_summary.h"

#include <string>

#include "collection/polled_process_manager_lin.h"
#include "collection/proc_tree.h"
#include "collection/qn_data_collector_thread.h"
#include "collection/qn_snapshot_collector.h"
#include "collection/qn_thread_executor.h"
#include "daemon/qn_config.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_utils.h"

namespace {

// A collect tick that falls on the boundary may read the monotonic clock a little early.
constexpr uint64_t kBoundaryToleranceMs = 16;

SummaryKey key_of(const ProcessSnapshot& snapshot) { return {static_cast<uint32_t>(snapshot.PID), snapshot.CreateTime}; }

// The summary that the boundary sample opens for the next period.
void open_next(ProcessSummaryMap& next, const ProcessSnapshot& snapshot, uint64_t now) {
    next[key_of(snapshot)].reopen_ps(snapshot, now);
}

// A new file of the entry, made in its directory; gzipped as it is written when asked.
JsonOutfile open_rows_file(const DataEntry& entry, const char* name, bool gzip) {
    JsonOutfile out(qn_openJsonOutfileAt(entry.dir.get(), name, kJsonOutNew | (gzip ? kJsonOutGzip : 0)));
    if (out) qn_jsonOutfileUseQuotes(out.get(), 0);
    return out;
}

}  // namespace

void _process_summary_map_update(ProcessSummaryMap& map, const ProcessSnapshot& snapshot, uint64_t now) {
    const auto [it, inserted] = map.try_emplace(key_of(snapshot));
    if (inserted)
        it->second.init_ps(snapshot, now);
    else
        it->second.update_ps(snapshot, now);
}

DataSummary::DataSummary(std::shared_ptr<CycleClock> c) : clock(std::move(c)) {}

void DataSummary::_next_summary_update() {
    const uint32_t period = qn_config->SummaryPeriod;
    next_summary_ms = period ? clock->aligned_tick(period).monotonic_ms : 0;
}

bool DataSummary::_handle_config_change(uint64_t now) {
    const uint32_t period = qn_config->SummaryPeriod;
    if (period_ms != period) {
        qn_log(4, 0, "SummaryPeriod changed");
        const bool first_use = period_ms == 0;
        period_ms = period;
        if (first_use) {
            _next_summary_update();
            SystemSnapshot snapshot;
            qn_system_snapshot_collect(snapshot);
            system.init(snapshot, now);
            return false;
        }
        // A boundary already reached is kept: this tick closes the period.
        if (now < next_summary_ms) _next_summary_update();
    }
    if (next_summary_ms != 0) return true;
    qn_log(4, 0, "do nothing");
    return false;
}

void DataSummary::run(uint64_t now, ProcTree& tree, PolledProcessManager& manager) {
    ScopedTimer timer("run");
    if (!_handle_config_change(now)) return;
    const bool due = now + kBoundaryToleranceMs >= next_summary_ms;
    ProcessSummaryMap next_processes;

    SystemSnapshot snapshot;
    qn_system_snapshot_collect(snapshot);
    system.update(snapshot);

    tree.walk([&](ProcessSnapshot& process) {
        if (!qn_process_passes_filters(process)) return;
        _process_summary_map_update(process_summaries, process, now);
        if (process.Running && due) open_next(next_processes, process, now);
    });

    // Processes that the library does not report are always summarised.
    auto& polled = manager.processes();
    for (auto it = polled.begin(); it != polled.end();) {
        _process_summary_map_update(process_summaries, *it, now);
        it->transactions.clear();
        if (!it->Running) {
            it = polled.erase(it);
            continue;
        }
        if (due) open_next(next_processes, *it, now);
        ++it;
    }

    if (!due) return;
    _write_entry(snapshot, now);
    _next_summary_update();
    system.init(snapshot, now);
    process_summaries = std::move(next_processes);
}

// The gate may refuse: the period is then dropped without a word.
void DataSummary::_write_entry(const SystemSnapshot& snapshot, uint64_t now) {
    DataEntry entry;
    if (!qn_data_entry_open(entry)) return;
    bool written = _system_summary_create(entry, snapshot, now);
    written = _process_summaries_create(entry) && written;
    written = qn_polled_data_snap_jvl_create(entry) && written;
    qn_data_entry_publish(entry, written);
}

// A file that cannot be opened is left out of the entry; one cut short spoils it.
bool DataSummary::_system_summary_create(const DataEntry& entry, const SystemSnapshot& snapshot, uint64_t now) {
    JsonOutfile out = open_rows_file(entry, "s_sum.jvl", false);
    if (!out) return true;
    system.calc(snapshot, now);
    system.report(out.get(), qn_config->jvl_output);
    return qn_closeJsonOutfile(out) == 0;
}

bool DataSummary::_process_summaries_create(const DataEntry& entry) {
    JsonOutfile out = open_rows_file(entry, "procsums.gz", true);
    if (!out) return true;
    qn_jsonArrayOpen(out.get());
    for (auto& item : process_summaries) {
        item.second.calculate_avg_vals();
        item.second.report(out.get());
    }
    qn_jsonArrayClose(out.get());
    return qn_closeJsonOutfile(out) == 0;
}
