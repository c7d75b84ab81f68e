#include "foundation/qn_vector.h"

#include <cstdlib>
#include <cstring>

#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"

namespace {

constexpr int32_t kFirstCapacity = 8;

bool grow(_VectorType* vector) {
    const int32_t capacity = vector->capacity ? vector->capacity * 2 : kFirstCapacity;
    auto* items = static_cast<void**>(realloc(vector->items, sizeof(void*) * static_cast<size_t>(capacity)));
    if (!items) return false;
    memset(items + vector->capacity, 0, sizeof(void*) * static_cast<size_t>(capacity - vector->capacity));
    vector->items = items;
    vector->capacity = capacity;
    return true;
}

}  // namespace

_VectorType* createVector(int32_t number, void (*destroy)(void* item)) {
    auto* vector = static_cast<_VectorType*>(calloc(1, sizeof(_VectorType)));
    if (!vector) {
        qn_log(2, 0, "malloc failed");
        return nullptr;
    }
    vector->number = number;
    vector->destroy = destroy;
    return vector;
}

int addVectorItem(_VectorType* vector, void* item) {
    if (!vector || !item) return 0;
    if (vector->count == vector->capacity && !grow(vector)) {
        qn_log(2, 0, "Out of memory");
        return 0;
    }
    vector->items[vector->count++] = item;
    return 1;
}

void* getVectorItem(const _VectorType* vector, int32_t index) {
    if (!vector || index < 0 || index >= vector->capacity) return nullptr;
    return vector->items[index];
}

void outputVector(_jsonOutFile* out, const _VectorType* vector, void (*write_item)(_jsonOutFile* out, void* item)) {
    qn_jsonArrayOpen(out);
    for (int32_t i = 0; vector && i < vector->capacity && vector->items[i]; ++i) write_item(out, vector->items[i]);
    qn_jsonArrayClose(out);
}

void destroyVector(_VectorType** vector) {
    if (!vector || !*vector) return;
    _VectorType* v = *vector;
    for (int32_t i = 0; i < v->capacity && v->items[i]; ++i)
        if (v->destroy) v->destroy(v->items[i]);
    free(v->items);
    free(v);
    *vector = nullptr;
}

bool vectorIsEmpty(const _VectorType* vector) { return !vector || !vector->items || !vector->items[0]; }
