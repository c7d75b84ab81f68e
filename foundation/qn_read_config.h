// Reader of plain settings files (lines of key, separator, value) with typed
// getters that fall back to the caller's default. Knows no key names; used for
// varnik.conf, varnik_proxy.conf and log_archive.conf.
#pragma once

#include <cstddef>
#include <memory>

// One entry of a read file. The list stands in reverse line order, so the
// first match of a key is its last line in the file.
struct _qn_key_value_t {
    _qn_key_value_t* next;
    char* key;    // never empty
    char* value;  // NULL when the line had no separator
};

_qn_key_value_t* qn_cfg_prep(const char* path, char separator, bool strip_comments);
void qn_cfg_cleanup(_qn_key_value_t* list);

// Owner of a list from qn_cfg_prep.
struct CfgListDeleter {
    void operator()(_qn_key_value_t* list) const { qn_cfg_cleanup(list); }
};
using CfgList = std::unique_ptr<_qn_key_value_t, CfgListDeleter>;
const char* qn_cfg_get(_qn_key_value_t* list, const char* key);
bool qn_read_config_bool(_qn_key_value_t* list, const char* key, bool dflt);
int qn_read_config_int(_qn_key_value_t* list, const char* key, int dflt);
int qn_read_config_uint64(_qn_key_value_t* list, const char* key, int dflt);
void qn_read_config_str(_qn_key_value_t* list, const char* key, char* buffer, size_t size, const char* dflt);
void qn_read_config_alloc_str(_qn_key_value_t* list, const char* key, char** target);
bool qn_strtobool(const char* text);
void qn_remove_right_blank(char* text);
bool qn_is_numeric(const char* text);
