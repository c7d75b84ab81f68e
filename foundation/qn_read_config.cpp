// Stand-in until foundation/qn_read_config lands: the two lookups the filters use.
#include "foundation/qn_read_config.h"

#include <cstdio>
#include <strings.h>

const char* qn_cfg_get(_qn_key_value_t* list, const char* key) {
    for (; list; list = list->next)
        if (strcasecmp(list->key, key) == 0) return list->value;
    return nullptr;
}

void qn_read_config_str(_qn_key_value_t* list, const char* key, char* buffer, size_t size, const char* dflt) {
    const char* value = qn_cfg_get(list, key);
    if (!value) value = dflt;
    if (value != buffer) snprintf(buffer, size, "%s", value);
}
