// The collection thread's worker, made by DataCollectorThreadFactory and driven by
// g_thread_executor: one run_once() is one iteration of the collection cycle. Collect
// ticks fall on wall-clock multiples of CollectPeriod and write one data directory
// (or feed the summaries); NIPD ticks follow every NIPDPeriod; each iteration ends
// in a sleep until the next tick. The summaries reuse the directory helpers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "collection/data_summary.h"
#include "collection/polled_process_manager_lin.h"
#include "collection/proc_tree.h"
#include "collection/qn_thread_executor.h"
#include "collection/snapshots.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_time_util.h"
#include "foundation/qn_utils.h"

struct _jsonOutFile;

// A hidden upload entry being filled: its path (ending in '/') and its open
// directory, in which each of its files is made new (the data directory is
// writable by group varnik, so nothing is opened there by path).
struct DataEntry {
    char path[kUploadNameSize] = {};
    agent_utils::Fd dir;
};

// The clocks and the sleep of the cycle. The default reads the agent's clocks;
// tests give their own so a schedule can be checked without waiting for it.
class CycleClock {
public:
    virtual ~CycleClock() = default;
    virtual uint64_t monotonic_ms();
    // The next wall-clock multiple of period_ms, strictly later than now, from
    // one paired reading of the two clocks.
    virtual QnAlignedTick aligned_tick(uint64_t period_ms);
    virtual uint64_t wall_ms();  // since 1601
    // Sleeps until the monotonic clock reads ms.
    virtual void sleep_until_ms(uint64_t monotonic_ms);
};

class DataCollectorThread : public Thread {
public:
    DataCollectorThread();
    explicit DataCollectorThread(std::shared_ptr<CycleClock> clock);
    ~DataCollectorThread() override;
    void run_once() override;

    // One collect tick's upload entry: a hidden directory, filled, published, counted.
    void _create_data_snapshot();

private:
    // Each is false when its file could not be written whole.
    bool _data_file_create(const DataEntry& entry);
    bool _system_snap_jvl_create(const DataEntry& entry);
    bool _process_snap_jvl_create(const DataEntry& entry);
    void _processes_report(_jsonOutFile* out, DatafileFormatType format);
    void _sleep_until_next_tick();
    uint64_t _wait_for_collect_boundary(uint64_t wall, uint64_t period_ms);

    std::shared_ptr<CycleClock> clock;
    PolledProcessManager polled_processes;
    ProcTree tree;
    DataSummary summary;
    QnAlignedTick next_collect{};
    uint64_t next_nipd_ms = 0;
};

// Formats DataDir/.varnik-<UTC time>/ into buffer and creates that directory
// (mode 0775, new: a name another user made first is not used); an empty
// buffer when the name does not fit or the directory cannot be made. Returns buffer.
char* qn_build_data_file_path(char* buffer, size_t size);

// Makes the hidden data directory of a new upload entry (see
// qn_build_data_file_path) and opens it; false, and nothing made, when the
// disk gate refuses or the directory cannot be made.
bool qn_data_entry_open(DataEntry& entry);

// Publishes the filled entry and counts it as a new upload file; an entry not
// written whole is removed instead. Its files were synced as they were closed;
// the entry's directory is synced before the publishing rename and the data
// directory after it.
void qn_data_entry_publish(DataEntry& entry, bool written);

// Writes the waiting complete polled-data and JMX results into the entry as
// polled_data and jmx_data; nothing is written for an empty list. False when a
// file could not be written whole.
bool qn_polled_data_snap_jvl_create(const DataEntry& entry);

// Removes the collection thread's unfinished hidden data directories from dir; the
// hidden entries of other producers (log upload files, system files, the data
// cache) are left alone.
void qn_collect_dirs_cleanup(const std::string& dir);
