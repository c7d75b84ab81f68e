// Temporary quick reader for testing the loader; replaced at merge.
#include "foundation/qn_read_config.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
_qn_key_value_t* qn_cfg_prep(const char* path, char sep, bool strip) {
    FILE* f = fopen(path, "r"); if (!f) return nullptr;
    char line[4096]; _qn_key_value_t* head = nullptr;
    while (fgets(line, sizeof line, f)) {
        if (strip) { char* h = strchr(line, '#'); if (h) *h = 0; }
        line[strcspn(line, "\r\n")] = 0;
        char* k = line; while (*k == ' ' || *k == '\t') ++k;
        char* s = strchr(k, sep); char* v = nullptr;
        if (s) { *s = 0; v = s + 1; while (*v == ' ' || *v == '\t') ++v; qn_remove_right_blank(v); }
        qn_remove_right_blank(k);
        if (!*k) continue;
        auto* e = static_cast<_qn_key_value_t*>(calloc(1, sizeof(_qn_key_value_t)));
        e->key = strdup(k); e->value = v ? strdup(v) : nullptr; e->next = head; head = e;
    }
    fclose(f); return head;
}
void qn_cfg_cleanup(_qn_key_value_t* l) { while (l) { auto* n = l->next; free(l->key); free(l->value); free(l); l = n; } }
const char* qn_cfg_get(_qn_key_value_t* l, const char* key) { for (; l; l = l->next) if (!strcasecmp(l->key, key)) return l->value; return nullptr; }
bool qn_strtobool(const char* t) { return !strncasecmp(t, "yes", 3) || !strncasecmp(t, "true", 4) || !strncasecmp(t, "1", 1); }
bool qn_read_config_bool(_qn_key_value_t* l, const char* k, bool d) { const char* v = qn_cfg_get(l, k); return v ? qn_strtobool(v) : d; }
int qn_read_config_int(_qn_key_value_t* l, const char* k, int d) { const char* v = qn_cfg_get(l, k); return v ? (int)strtol(v, nullptr, 10) : d; }
int qn_read_config_uint64(_qn_key_value_t* l, const char* k, int d) { const char* v = qn_cfg_get(l, k); return v ? (int)strtoull(v, nullptr, 10) : d; }
void qn_read_config_str(_qn_key_value_t* l, const char* k, char* b, size_t n, const char* d) { const char* v = qn_cfg_get(l, k); if (!v) { if (d != b) snprintf(b, n, "%s", d); return; } snprintf(b, n, "%s", v); }
void qn_read_config_alloc_str(_qn_key_value_t*, const char*, char**) {}
void qn_remove_right_blank(char* t) { if (!t) return; size_t n = strlen(t); while (n > 1 && (t[n-1] == ' ' || t[n-1] == '\t')) t[--n] = 0; }
bool qn_is_numeric(const char*) { return true; }
