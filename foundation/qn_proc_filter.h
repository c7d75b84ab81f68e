// Socket and process filters: the eight socket regex lists built from the
// settings file, black/white name lists, and the process inclusion test.
// Built by the settings loader on the main thread, read by the collection thread.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Builds the eight lists from a read settings file; the loader stores the
// result in the record it is building, so matching never sees a list rebuilt.
std::shared_ptr<const SocketFilters> qn_init_socket_filters(_qn_key_value_t* list);
void _init_socket_filter(const char* key, SocketFilterList& list, _qn_key_value_t* kv);
bool _source_peer_filter_match(const SocketFilterList& list, const char* text);
bool qn_proc_token_check(const char* tokens, const char* name, int mode);

namespace agent_utils {
// True when the socket is to be reported (qn_config->socket_filters).
bool qn_source_peer_info(const char* source_ip, uint16_t source_port, const char* peer_ip, uint16_t peer_port);
bool qn_source_peer_info(const SocketFilters* filters, const char* source_ip, uint16_t source_port,
                         const char* peer_ip, uint16_t peer_port);
bool qn_proc_contains_token(const char* tokens, const char* name);
bool qn_proc_equals_token(const char* tokens, const char* name);
int qn_access_pass(const char* name, const QN_BW_LIST_T* list);
int qn_proc_included(const char* name, const char* include, const char* exclude, int use_list,
                     const QN_BW_LIST_T* list);
// True when the process is left out (qn_config's Include, Exclude, ProcInfo).
bool qn_check_exclude(const char* name);
int qn_intercept_filter(int fd, const char* name);
void qn_convert_ip_str(bool ipv6, const char* hex, char* out, size_t size);
}  // namespace agent_utils

std::optional<std::string> qn_config_get_tag_fd(int fd, const char* tag);
