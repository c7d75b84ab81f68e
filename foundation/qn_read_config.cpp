#include "foundation/qn_owners.h"
#include "foundation/qn_read_config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "foundation/qn_logging.h"

namespace {

constexpr size_t kLineSize = 4096;

using agent_utils::FilePtr;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char* skip_blanks(char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

void cut_at(char* line, char c) {
    if (char* p = strchr(line, c)) *p = '\0';
}

// Returns false only when memory ran out; the line is then left out whole.
bool push_entry(_qn_key_value_t** head, const char* key, const char* value) {
    auto* entry = static_cast<_qn_key_value_t*>(calloc(1, sizeof(_qn_key_value_t)));
    if (!entry) return false;
    entry->key = strdup(key);
    entry->value = value ? strdup(value) : nullptr;
    if (!entry->key || (value && !entry->value)) {
        free(entry->key);
        free(entry->value);
        free(entry);
        return false;
    }
    entry->next = *head;
    *head = entry;
    return true;
}

void parse_line(char* line, char separator, bool strip_comments, _qn_key_value_t** head) {
    if (strip_comments) cut_at(line, '#');
    cut_at(line, '\n');
    cut_at(line, '\r');
    char* key = skip_blanks(line);
    char* value = nullptr;
    if (char* sep = strchr(key, separator); sep && separator != '\0') {
        *sep = '\0';
        value = skip_blanks(sep + 1);
        qn_remove_right_blank(value);
    }
    qn_remove_right_blank(key);
    // A lone blank survives qn_remove_right_blank, but a key never starts with one.
    if (*key == '\0') return;
    push_entry(head, key, value);
}

}  // namespace

_qn_key_value_t* qn_cfg_prep(const char* path, char separator, bool strip_comments) {
    FilePtr file(fopen(path, "re"));
    if (!file) {
        // A missing proxy file is the normal case.
        if (!strstr(path, "varnik_proxy")) qn_log(2, 0, "qn_cfg_prep open (%s) error", path);
        return nullptr;
    }
    _qn_key_value_t* head = nullptr;
    char line[kLineSize];
    while (fgets(line, sizeof line, file.get())) parse_line(line, separator, strip_comments, &head);
    return head;
}

void qn_cfg_cleanup(_qn_key_value_t* list) {
    while (list) {
        _qn_key_value_t* next = list->next;
        free(list->key);
        free(list->value);
        free(list);
        list = next;
    }
}

const char* qn_cfg_get(_qn_key_value_t* list, const char* key) {
    for (; list; list = list->next) {
        if (strcasecmp(list->key, key) == 0) return list->value;
    }
    return nullptr;
}

bool qn_read_config_bool(_qn_key_value_t* list, const char* key, bool dflt) {
    const char* value = qn_cfg_get(list, key);
    return value ? qn_strtobool(value) : dflt;
}

int qn_read_config_int(_qn_key_value_t* list, const char* key, int dflt) {
    const char* value = qn_cfg_get(list, key);
    if (!value) return dflt;
    return static_cast<int>(static_cast<uint32_t>(strtol(value, nullptr, 10)));
}

// Read unsigned, handed back as the low 32 bits in a signed int; callers widen it with its sign.
int qn_read_config_uint64(_qn_key_value_t* list, const char* key, int dflt) {
    const char* value = qn_cfg_get(list, key);
    if (!value) return dflt;
    return static_cast<int>(static_cast<uint32_t>(strtoull(value, nullptr, 10)));
}

void qn_read_config_str(_qn_key_value_t* list, const char* key, char* buffer, size_t size, const char* dflt) {
    if (!buffer || size == 0) return;
    const char* value = qn_cfg_get(list, key);
    const char* source = value ? value : dflt;
    if (!source || source == buffer) {
        if (strnlen(buffer, size) == size) buffer[size - 1] = '\0';
        return;
    }
    size_t length = strnlen(source, size - 1);
    memmove(buffer, source, length);
    buffer[length] = '\0';
}

void qn_read_config_alloc_str(_qn_key_value_t* list, const char* key, char** target) {
    const char* value = qn_cfg_get(list, key);
    if (!value || !target) return;
    char* copy = strdup(value);
    if (!copy) return;
    free(*target);
    *target = copy;
}

bool qn_strtobool(const char* text) {
    if (!text) return false;
    return strncasecmp(text, "yes", 3) == 0 || strncasecmp(text, "true", 4) == 0 ||
           strncasecmp(text, "1", 1) == 0;
}

void qn_remove_right_blank(char* text) {
    if (!text) return;
    size_t length = strlen(text);
    while (length > 1 && is_blank(text[length - 1])) text[--length] = '\0';
}

bool qn_is_numeric(const char* text) {
    if (!text) return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}
