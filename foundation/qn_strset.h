// A set of distinct owned texts in insertion order. The JMX port server and the
// Java daemon launcher keep user names and Java paths in it. No locking: a set
// belongs to one thread at a time.
#pragma once

#include <cstdint>

struct StringSetType {
    int32_t count;
    int32_t capacity;  // 16 at creation, doubled when full
    char** data;       // owned copies; places beyond count are zero
};

StringSetType* createStringSet();
// Frees the set and its texts and clears *set; NULL or *set NULL does nothing.
void destroyStringSet(StringSetType** set);
int stringSetContains(const StringSetType* set, const char* text);
// 1 when the text is now in the set (also when it already was), 0 for NULL or no memory.
int addStringToSet(StringSetType* set, const char* text);
// The texts of a, then those of b not in a; either may be NULL. NULL without memory.
StringSetType* stringSetUnion(const StringSetType* a, const StringSetType* b);
