// Socket and process filters: the eight socket regex lists built from the
// settings file, black/white name lists, and the process inclusion test.
// Built by the settings loader on the main thread, read by the collection thread.
#pragma once

#include <memory>
#include <optional>
#include <regex.h>
#include <string>
#include <vector>

struct _qn_key_value_t;

// A black (blacklist = 1) or white (0) list of ';'-separated name tokens.
struct QN_BW_LIST_T {
    unsigned char blacklist = 0;
    std::optional<std::string> bw_list;  // no value: no tokens
};

// One list of compiled extended expressions; owns and frees them.
class SocketFilterList {
public:
    SocketFilterList() = default;
    SocketFilterList(const SocketFilterList&) = delete;
    SocketFilterList& operator=(const SocketFilterList&) = delete;
    ~SocketFilterList();
    bool add(const char* key, const std::string& expression);  // logs a bad expression
    void clear();
    bool empty() const { return expressions_.empty(); }
    int size() const { return static_cast<int>(expressions_.size()); }
    bool match(const char* text) const;

private:
    std::vector<std::unique_ptr<regex_t>> expressions_;
};

enum SocketFilterIndex {
    BlockedSourceIP, AllowedSourceIP, BlockedSourcePort, AllowedSourcePort,
    BlockedPeerIP, AllowedPeerIP, BlockedPeerPort, AllowedPeerPort,
    SocketFilterCount
};

// The eight lists, immutable once built; the settings record shares them.
struct SocketFilters {
    SocketFilterList lists[SocketFilterCount];
};
