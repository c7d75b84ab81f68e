#include "foundation/qn_strset.h"

#include <gtest/gtest.h>
#include <string>

#include "foundation/qn_timer.h"
#include "foundation/qn_vector.h"

namespace {

TEST(StringSet, AddsEachTextOnceAndDoublesWhenFull) {
    StringSetType* set = createStringSet();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(addStringToSet(set, "alice"), 1);
    EXPECT_EQ(addStringToSet(set, "alice"), 1);
    EXPECT_EQ(set->count, 1);
    for (int i = 0; i < 15; ++i) addStringToSet(set, ("user" + std::to_string(i)).c_str());
    EXPECT_EQ(set->capacity, 16);
    EXPECT_EQ(addStringToSet(set, "the seventeenth"), 1);
    EXPECT_EQ(set->capacity, 32);
    EXPECT_EQ(set->data[17], nullptr);
    EXPECT_EQ(stringSetContains(set, "user14"), 1);
    EXPECT_EQ(stringSetContains(set, "user15"), 0);
    EXPECT_EQ(addStringToSet(set, nullptr), 0);
    EXPECT_EQ(stringSetContains(nullptr, "alice"), 0);
    destroyStringSet(&set);
    EXPECT_EQ(set, nullptr);
    destroyStringSet(&set);
    destroyStringSet(nullptr);
}

TEST(StringSet, UnionKeepsOrderWithoutRepeats) {
    StringSetType* a = createStringSet();
    StringSetType* b = createStringSet();
    addStringToSet(a, "a");
    addStringToSet(a, "b");
    addStringToSet(b, "b");
    addStringToSet(b, "c");
    StringSetType* u = stringSetUnion(a, b);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->count, 3);
    EXPECT_STREQ(u->data[0], "a");
    EXPECT_STREQ(u->data[1], "b");
    EXPECT_STREQ(u->data[2], "c");
    StringSetType* empty = stringSetUnion(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0);
    for (StringSetType** s : {&a, &b, &u, &empty}) destroyStringSet(s);
}

int g_destroyed = 0;
void count_destroy(void* item) {
    ++g_destroyed;
    delete static_cast<int*>(item);
}

TEST(Vector, GrowsFromEightAndDestroysItsItems) {
    _VectorType* v = createVector(3, count_destroy);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(vectorIsEmpty(v));
    EXPECT_EQ(addVectorItem(v, nullptr), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(addVectorItem(v, new int(i)), 1);
    EXPECT_EQ(v->capacity, 16);
    EXPECT_EQ(*static_cast<int*>(getVectorItem(v, 8)), 8);
    EXPECT_EQ(getVectorItem(v, 9), nullptr);
    EXPECT_EQ(getVectorItem(v, 16), nullptr);
    EXPECT_FALSE(vectorIsEmpty(v));
    g_destroyed = 0;
    destroyVector(&v);
    EXPECT_EQ(g_destroyed, 9);
    EXPECT_EQ(v, nullptr);
    EXPECT_TRUE(vectorIsEmpty(nullptr));
}

TEST(Timer, ElapsesAfterItsPeriodAndNotBefore) {
    Timer far(3600ull * 1000000);
    EXPECT_FALSE(far.has_elapsed());
    Timer now(0);
    EXPECT_TRUE(now.has_elapsed());
    const uint64_t a = Timer::now();
    EXPECT_GE(Timer::now(), a);
}

}  // namespace
