/*
 * Decides which connections and which processes pass the configured filters, and turns hexadecimal
 * socket addresses into text. Connection filters are lists of regular expressions, built once per
 * configuration by qn_init_socket_filters and then only read. Process filters are ';'-separated
 * tokens compared as plain text through qn_proc_token_check, and qn_proc_included weighs them
 * against a black or white list and the built-in exclusions. Their tokens come either from the
 * configuration snapshot or from the first bytes of an open file.
 */
#include "foundation/qn_proc_filter.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>

#include "daemon/qn_config.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_read_config.h"
#include "foundation/qn_utils.h"

namespace {

// Tokens are matched anywhere in a name, so "ssh" also covers "sshd" and "system" covers
// "systemd".
constexpr const char* kBuiltinExclusions = "ssh;bash;gcc;rpm;system";
constexpr size_t kFilterValueSize = 4096;
// A tag beyond the first 4096 bytes of a file is not found.
constexpr size_t kTagWindow = 4096;

// Ties a configuration key to its slot in SocketFilters::lists, so the order of the table does not
// matter.
struct SocketFilterKey {
    SocketFilterIndex index;
    const char* key;
    const char* fallback;  // used when the value is empty
};

constexpr SocketFilterKey kSocketFilterKeys[] = {
    {BlockedSourceIP, "BlockedSourceIP", ""},     {AllowedSourceIP, "AllowedSourceIP", ""},
    {BlockedSourcePort, "BlockedSourcePort", ""}, {AllowedSourcePort, "AllowedSourcePort", ""},
    {BlockedPeerIP, "BlockedPeerIP", "^0\\.0\\.0\\.0$;^::$;^127\\.0\\.0\\."},
    {AllowedPeerIP, "AllowedPeerIP", ""},         {BlockedPeerPort, "BlockedPeerPort", ""},
    {AllowedPeerPort, "AllowedPeerPort", ""},
};

std::string regex_error_text(int code, const regex_t* expression) {
    char text[256];
    regerror(code, expression, text, sizeof text);
    return text;
}

// Calls visit for each non-empty ';'-separated token until it returns true.
template <typename Visit>
bool any_token(std::string_view tokens, Visit visit) {
    size_t start = 0;
    // start may equal the size (text ending in ';') and passes it after the last token, which ends
    // the loop. "ssh;;gcc" has 8 characters: start runs 0, 4, 5, 9, and visit sees "ssh" and
    // "gcc".
    while (start <= tokens.size()) {
        const size_t end = std::min(tokens.find(';', start), tokens.size());
        if (end > start && visit(tokens.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

bool contains_builtin(const char* name) { return qn_proc_token_check(kBuiltinExclusions, name, 1); }

// The pointer is valid only as long as the optional it came from is alive and unchanged.
const char* text_or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The value after a tag in the first bytes of a file, up to the end of its line.
std::optional<std::string> tag_value(std::string_view window, const char* tag) {
    // The first occurrence counts, wherever in a line it stands. From "Include ssh;cron" and a
    // newline, the tag "Include" yields "ssh;cron".
    const size_t at = window.find(tag);
    if (at == std::string_view::npos) {
        qn_log(4, 0, "no %s in config file", tag);
        return std::nullopt;
    }
    size_t start = at + strlen(tag);
    while (start < window.size() && (window[start] == ' ' || window[start] == '\t')) ++start;
    const size_t end = window.find('\n', start);
    // A value needs its newline inside the window. One cut off by the window's end is dropped
    // rather than used shortened, as its last token could then match too much.
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(window.substr(start, end - start));
}

// The first kTagWindow bytes of an open file; nullopt when mapping fails.
std::optional<std::string> mapped_window(int fd, bool log_failure) {
    struct stat st{};
    // mmap refuses a length of 0, so an empty file is answered here with an empty string. Only a
    // failed mapping gives nullopt, and qn_intercept_filter logs that case while
    // qn_config_get_tag_fd stays silent.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return std::string();
    const size_t length = std::min(static_cast<size_t>(st.st_size), kTagWindow);
    void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        if (log_failure) qn_log(2, 0, "mmap");
        return std::nullopt;
    }
    // Copied so that the mapping can be dropped before returning; the read position of fd is not
    // moved.
    std::string window(static_cast<const char*>(map), length);
    munmap(map, length);
    return window;
}

}  // namespace

SocketFilterList::~SocketFilterList() { clear(); }

// Only a compiled expression enters the list, because clear calls regfree on whatever is in it. A
// bad one is logged and skipped.
bool SocketFilterList::add(const char* key, const std::string& expression) {
    auto compiled = std::make_unique<regex_t>();
    const int code = agent_utils::qn_regcomp(compiled.get(), expression.c_str(), REG_EXTENDED);
    if (code != 0) {
        qn_log(2, 0, "invalid %s regex: %s, e %s", key, expression.c_str(), regex_error_text(code, compiled.get()).c_str());
        return false;
    }
    expressions_.push_back(std::move(compiled));
    return true;
}

void SocketFilterList::clear() {
    // The unique_ptr frees just the regex_t itself; what regcomp allocated inside needs regfree
    // first.
    for (auto& expression : expressions_) regfree(expression.get());
    expressions_.clear();
}

// One matching expression is enough. Expressions are not anchored by themselves: "80" also matches
// port 8080, "^80$" does not. An error from regexec is logged and counts as no match for that
// expression.
bool SocketFilterList::match(const char* text) const {
    for (const auto& expression : expressions_) {
        const int code = regexec(expression.get(), text, 0, nullptr, 0);
        if (code == 0) return true;
        if (code != REG_NOMATCH)
            qn_log(2, 0, "%s regex match failed: e %s", text, regex_error_text(code, expression.get()).c_str());
    }
    return false;
}

void _init_socket_filter(const char* key, SocketFilterList& list, _qn_key_value_t* kv) {
    list.clear();
    char value[kFilterValueSize] = "";
    qn_read_config_str(kv, key, value, sizeof value, "");
    std::string text = value;
    for (const auto& row : kSocketFilterKeys)
        if (text.empty() && strcmp(row.key, key) == 0) text = row.fallback;
    any_token(text, [&](std::string_view token) {
        list.add(key, std::string(token));
        // Returning false keeps any_token going, so an invalid expression does not stop the ones
        // after it.
        return false;
    });
}

std::shared_ptr<const SocketFilters> qn_init_socket_filters(_qn_key_value_t* list) {
    auto filters = std::make_shared<SocketFilters>();
    for (const auto& row : kSocketFilterKeys) _init_socket_filter(row.key, filters->lists[row.index], list);
    return filters;
}

bool _source_peer_filter_match(const SocketFilterList& list, const char* text) { return list.match(text ? text : ""); }

// Mode 1 finds a token anywhere in the name, any other mode only at its start: "ssh" matches
// "openssh" in mode 1 alone, but "sshd" in both. Missing tokens or a null name match nothing.
bool qn_proc_token_check(const char* tokens, const char* name, int mode) {
    if (!tokens || !*tokens || !name) return false;
    const std::string_view subject(name);
    return any_token(tokens, [&](std::string_view token) {
        return mode == 1 ? subject.find(token) != std::string_view::npos : subject.starts_with(token);
    });
}

std::optional<std::string> qn_config_get_tag_fd(int fd, const char* tag) {
    const auto window = mapped_window(fd, false);
    if (!window) return std::nullopt;
    return tag_value(*window, tag);
}

namespace agent_utils {

bool qn_source_peer_info(const SocketFilters* filters, const char* source_ip, uint16_t source_port,
                         const char* peer_ip, uint16_t peer_port) {
    // Without a filter set the connection passes.
    if (!filters) return true;
    char source_port_text[8];
    char peer_port_text[8];
    snprintf(source_port_text, sizeof source_port_text, "%u", source_port);
    snprintf(peer_port_text, sizeof peer_port_text, "%u", peer_port);
    struct Test {
        SocketFilterIndex allowed;
        SocketFilterIndex blocked;
        const char* text;
    };
    // Allowed lists in this order, the first non-empty one decides alone.
    const Test allowed_order[] = {
        {AllowedPeerIP, BlockedPeerIP, peer_ip},
        {AllowedPeerPort, BlockedPeerPort, peer_port_text},
        {AllowedSourceIP, BlockedSourceIP, source_ip},
        {AllowedSourcePort, BlockedSourcePort, source_port_text},
    };
    for (const Test& t : allowed_order) {
        const SocketFilterList& list = filters->lists[t.allowed];
        // With AllowedPeerPort "^443$" as the first filled list, port 443 passes even from a
        // blocked source address, and port 80 is refused.
        if (!list.empty()) return _source_peer_filter_match(list, t.text);
    }
    // Reached only when the four allowed lists are empty; then a single match in a blocked list
    // refuses the connection.
    for (const Test& t : allowed_order)
        if (_source_peer_filter_match(filters->lists[t.blocked], t.text)) return false;
    return true;
}

bool qn_source_peer_info(const char* source_ip, uint16_t source_port, const char* peer_ip, uint16_t peer_port) {
    // This shared_ptr keeps the set alive until the check is done.
    const std::shared_ptr<const SocketFilters> filters = qn_config->socket_filters;
    return qn_source_peer_info(filters.get(), source_ip, source_port, peer_ip, peer_port);
}

bool qn_proc_contains_token(const char* tokens, const char* name) { return qn_proc_token_check(tokens, name, 1); }

bool qn_proc_equals_token(const char* tokens, const char* name) { return qn_proc_token_check(tokens, name, 0); }

int qn_access_pass(const char* name, const QN_BW_LIST_T* list) {
    if (!list) return 1;
    // With no entries a blacklist lets everything pass and a whitelist nothing.
    if (!list->bw_list) return list->blacklist ? 1 : 0;
    const bool contains = qn_proc_contains_token(list->bw_list->c_str(), name);
    // A whitelist passes names it contains, a blacklist those it does not.
    return (contains != (list->blacklist != 0)) ? 1 : 0;
}

int qn_proc_included(const char* name, const char* include, const char* exclude, int use_list,
                     const QN_BW_LIST_T* list) {
    int result = 1;
    if (use_list) {
        result = qn_access_pass(name, list);
        // A name that passes a blacklist is settled here: only the built-in exclusions can still
        // refuse it, and include and exclude are not consulted.
        if (result && list && list->blacklist) return contains_builtin(name) ? 0 : 1;
    }
    // Include comes before the exclusions and also overrides a refusal by the list: "sshd" is
    // refused as built-in unless an include token matches it.
    if (include && qn_proc_contains_token(include, name)) return 1;
    if (contains_builtin(name) || (exclude && qn_proc_contains_token(exclude, name))) return 0;
    return result;
}

bool qn_check_exclude(const char* name) {
    // The snapshot must be held to the end of the call, since the texts and the list passed on
    // point into it.
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& c = *held;
    return !qn_proc_included(name, text_or_null(c.Include), text_or_null(c.Exclude), c.proc_info_set,
                             &c.bw_lists[BW_PROC_INFO]);
}

int qn_intercept_filter(int fd, const char* name) {
    const auto window = mapped_window(fd, true);
    // A file that cannot be mapped or is empty lets the name pass, without a look at the built-in
    // exclusions.
    if (!window) return 1;
    if (window->empty()) return 1;
    const auto include = tag_value(*window, "Include");
    const auto exclude = tag_value(*window, "Exclude");
    return qn_proc_included(name, text_or_null(include), text_or_null(exclude), 0, nullptr);
}

void qn_convert_ip_str(bool ipv6, const char* hex, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    const size_t words = ipv6 ? 4 : 1;
    if (!hex || strlen(hex) < words * 8) return;
    unsigned bytes[16];
    for (size_t i = 0; i < words * 4; ++i) {
        const char pair[3] = {hex[i * 2], hex[i * 2 + 1], '\0'};
        // strtoul would also accept a blank or a sign, so both characters are checked first.
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1]))) return;
        bytes[i] = static_cast<unsigned>(strtoul(pair, nullptr, 16));
    }
    // Each 32-bit word was written little-endian: reverse its bytes.
    unsigned ordered[16];
    for (size_t w = 0; w < words; ++w)
        for (size_t b = 0; b < 4; ++b) ordered[w * 4 + b] = bytes[w * 4 + 3 - b];
    if (!ipv6) {
        snprintf(out, size, "%u.%u.%u.%u", ordered[0], ordered[1], ordered[2], ordered[3]);
        return;
    }
    // Writes eight full groups without shortening zeros, so the IPv6 loopback address ends in
    // ":0001" after seven groups of "0000".
    snprintf(out, size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", ordered[0],
             ordered[1], ordered[2], ordered[3], ordered[4], ordered[5], ordered[6], ordered[7], ordered[8], ordered[9],
             ordered[10], ordered[11], ordered[12], ordered[13], ordered[14], ordered[15]);
}

}  // namespace agent_utils
