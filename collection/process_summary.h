// The process and transaction summaries of one summary period: one
// ProcessSummary per process (PID and start time), opened from its first
// ProcessSnapshot of the period and updated with each later one, holding one
// TransactionSummary per socket (descriptor and accept time). At the boundary
// each is written as one row into procsums with its transaction rows nested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collection/snapshots.h"
#include "collection/system_summary.h"

struct _jsonOutFile;

// A key of two numbers: (PID, start time) of a process, (descriptor, accept time) of a socket.
using SummaryKey = std::pair<uint64_t, uint64_t>;

struct SummaryKeyHash {
    size_t operator()(const SummaryKey& key) const { return ((key.second << 1) ^ key.first) >> 1; }
};

class TransactionSummary {
public:
    void init_ts(const TransactionSnapshot& snap);
    void update(const TransactionSnapshot& snap);
    void report(_jsonOutFile* out) const;

    uint64_t accept_time = 0;  // 100 ns since 1601
    uint64_t close_time = 0;   // 0 while open
    uint64_t response_time = 0;
    uint32_t responses = 0;
    std::string sock_ip;
    uint32_t sock_port = 0;
    std::string peer_ip;
    uint32_t peer_port = 0;
    int type = 3;
    int role = 2;
    bool open = false;
    bool non_intercepted = false;
    uint64_t sent = 0;
    uint64_t read = 0;
};

class ProcessSummary {
public:
    void init_ps(const ProcessSnapshot& snap, uint64_t now);
    // Opens the summary from the boundary sample that closed the previous period:
    // that sample's socket activity was counted there, so no transaction sums are taken.
    void reopen_ps(const ProcessSnapshot& snap, uint64_t now);
    void update_ps(const ProcessSnapshot& snap, uint64_t now);
    void calculate_avg_vals();
    void report(_jsonOutFile* out) const;

    uint32_t pid = 0;
    uint32_t ppid = 0;
    uint64_t create_time = 0;
    SampleCount count = 0;
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    std::string name, command_line, uname;
    uint64_t exit_time = 0;
    bool running = false;
    uint32_t lib_ver = 0;
    uint64_t working_set = 0;
    uint64_t private_memory = 0;
    uint64_t file_count = 0;
    uint64_t reserved_average = 0;
    std::unordered_set<uint64_t> thread_keys;
    std::unordered_map<SummaryKey, TransactionSummary, SummaryKeyHash> transactions;
    uint32_t closed_transactions = 0;
    uint32_t seen_transactions = 0;
    uint32_t responses = 0;
    uint64_t response_time = 0;
    uint64_t cpu_first = 0, cpu_last = 0;
    uint64_t file_read_first = 0, file_read_last = 0;
    uint64_t file_write_first = 0, file_write_last = 0;
    uint64_t sock_read_first = 0, sock_read_last = 0;
    uint64_t sock_recv_first = 0, sock_recv_last = 0;
    uint64_t sock_write_first = 0, sock_write_last = 0;
    uint64_t sock_sends_first = 0, sock_sends_last = 0;

private:
    void _open_from(const ProcessSnapshot& snap, uint64_t now);
    void _update_threads(const ProcessSnapshot& snap);
    void _update_transactions(const ProcessSnapshot& snap);
};
