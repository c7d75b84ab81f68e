// The process tree: the records of segment 'X' grouped by the process that wrote
// them, one item per process key (pid << 32 | low 32 bits of the record's stime).
// The collection thread brings it up to date on every tick and reports its items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

struct _qn_tlv_type_struct;
class ProcessSnapshot;

struct TlvAddressHash {
    size_t operator()(const _qn_tlv_type_struct* record) const {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)) / 8;
    }
};
using TlvSet = std::unordered_set<_qn_tlv_type_struct*, TlvAddressHash>;

class ProcTreeItem {
public:
    void add_tlv(_qn_tlv_type_struct* record);
    void make_all_local();
    bool is_orphan();
    void cleanup_shm();
    void populate(ProcessSnapshot& snapshot);

    _qn_tlv_type_struct* proc = nullptr;  // the PROC record, null until one is filed
    TlvSet threads;
    TlvSet sockets;
    TlvSet unknowns;
    TlvSet files;
    uint8_t local = 0;
    uint8_t misses = 0;
};

class ProcTree : public std::unordered_map<uint64_t, ProcTreeItem> {
public:
    void build();
};
