#include "foundation/qn_strset.h"

#include <cstdlib>
#include <cstring>

#include "foundation/qn_logging.h"

namespace {

constexpr int32_t kInitialCapacity = 16;

bool grow(StringSetType* set) {
    const int32_t capacity = set->capacity * 2;
    auto* data = static_cast<char**>(realloc(set->data, sizeof(char*) * static_cast<size_t>(capacity)));
    if (!data) return false;
    memset(data + set->capacity, 0, sizeof(char*) * static_cast<size_t>(capacity - set->capacity));
    set->data = data;
    set->capacity = capacity;
    return true;
}

bool add_all(StringSetType* target, const StringSetType* source) {
    if (!source) return true;
    for (int32_t i = 0; i < source->count; ++i)
        if (!addStringToSet(target, source->data[i])) return false;
    return true;
}

}  // namespace

StringSetType* createStringSet() {
    auto* set = static_cast<StringSetType*>(calloc(1, sizeof(StringSetType)));
    if (set) set->data = static_cast<char**>(calloc(kInitialCapacity, sizeof(char*)));
    if (!set || !set->data) {
        free(set);
        qn_log(2, 0, "Out of memory");
        return nullptr;
    }
    set->capacity = kInitialCapacity;
    return set;
}

void destroyStringSet(StringSetType** set) {
    if (!set || !*set) return;
    for (int32_t i = 0; i < (*set)->count; ++i) free((*set)->data[i]);
    free((*set)->data);
    free(*set);
    *set = nullptr;
}

int stringSetContains(const StringSetType* set, const char* text) {
    if (!set || !text) return 0;
    for (int32_t i = 0; i < set->count; ++i)
        if (strcmp(set->data[i], text) == 0) return 1;
    return 0;
}

int addStringToSet(StringSetType* set, const char* text) {
    if (!set || !text) return 0;
    if (stringSetContains(set, text)) return 1;
    char* copy = strdup(text);
    if (!copy || (set->count == set->capacity && !grow(set))) {
        free(copy);
        qn_log(2, 0, "Out of memory");
        return 0;
    }
    set->data[set->count++] = copy;
    return 1;
}

StringSetType* stringSetUnion(const StringSetType* a, const StringSetType* b) {
    StringSetType* set = createStringSet();
    if (set && (!add_all(set, a) || !add_all(set, b))) destroyStringSet(&set);
    return set;
}
