// The process tree: the records of segment 'X' grouped by the process that
// wrote them, so each intercepted process becomes one process snapshot with
// its transactions, threads and files. Owned and rebuilt by the collection
// thread; the data directory and the summaries fill snapshots from its items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

struct _qn_tlv_type_struct;
class ProcessSnapshot;

struct TlvAddressHash {
    size_t operator()(const _qn_tlv_type_struct* rec) const {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rec)) / 8;
    }
};
using TlvSet = std::unordered_set<_qn_tlv_type_struct*, TlvAddressHash>;

// The records of one process: shared records, or local copies once the
// process has gone. The item owns its local copies; shared records belong to
// the segment and leave only through cleanup_shm or the harvests.
class ProcTreeItem {
public:
    ProcTreeItem();
    ProcTreeItem(const ProcTreeItem&) = delete;
    ProcTreeItem& operator=(const ProcTreeItem&) = delete;
    ~ProcTreeItem();  // releases local copies left behind, never a shared record

    void add_tlv(_qn_tlv_type_struct* rec);
    void make_all_local();
    // Counts a check without a process record; true (records freed) at the second.
    bool is_orphan();
    void cleanup_shm();
    // Fills a fresh snapshot (running, 64-bit, not short-lived) from the records.
    void populate(ProcessSnapshot& snapshot);

    _qn_tlv_type_struct* process = nullptr;
    TlvSet threads;
    TlvSet sockets;
    TlvSet others;  // type 99: kept and freed with the process, never read
    TlvSet files;
    uint8_t local = 0;
    uint8_t misses = 0;
};

class ProcTree : public std::unordered_map<uint64_t, ProcTreeItem> {
public:
    ProcTree();
    // The key of a process: pid << 32 | low 32 bits of its start (µs since 1601).
    static uint64_t key(uint32_t pid, uint64_t stime_us) { return uint64_t{pid} << 32 | (stime_us & 0xFFFFFFFFu); }
    // Files every new record of the segment into the item of its process.
    void build();
    // One collect tick's pass over the tree: drops orphans, fills a fresh
    // snapshot for each process and refreshes it from the system, hands it to
    // visit, and forgets a process once its exit was handed over.
    void walk(const std::function<void(ProcessSnapshot&)>& visit);
};

// Whether a filled snapshot is reported (or summarised): not short-lived, not
// left out by the process filters, and in the global zone when only that zone
// is watched.
bool qn_process_passes_filters(const ProcessSnapshot& snapshot);
