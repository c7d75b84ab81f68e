// A growable vector of owned pointers with a destroy callback, and its JSON
// array form. Kept with the foundation; nothing in the agent uses it yet.
#pragma once

#include <cstdint>

struct _jsonOutFile;

struct _VectorType {
    int32_t capacity;
    void** items;      // zeroed beyond the items
    int32_t number;    // given at creation, kept
    int32_t count;
    void (*destroy)(void* item);
};

_VectorType* createVector(int32_t number, void (*destroy)(void* item));
// Appends a non-NULL item; 0 without memory ("Out of memory").
int addVectorItem(_VectorType* vector, void* item);
void* getVectorItem(const _VectorType* vector, int32_t index);
void outputVector(_jsonOutFile* out, const _VectorType* vector, void (*write_item)(_jsonOutFile* out, void* item));
void destroyVector(_VectorType** vector);
bool vectorIsEmpty(const _VectorType* vector);
