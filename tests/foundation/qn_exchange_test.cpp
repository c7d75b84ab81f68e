/*
 * Tests a one-place mailbox: a set puts a message in the slot and hands back the one it pushed
 * out, and a get takes the message and leaves the slot empty. A message has one holder at a time,
 * the poster, the slot or the taker, and the threaded test counts messages to prove it.
 */
#include "foundation/qn_exchange.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(Mailbox, SecondPostHandsTheFirstBackAndTakeGivesTheNewest) {
    msg_exchange_slot slot{nullptr};
    int a = 1, b = 2;
    void* displaced = nullptr;
    EXPECT_EQ(msg_exchange_msg_set(&slot, &a, &displaced), 1);
    EXPECT_EQ(displaced, nullptr);  // nothing was waiting
    EXPECT_EQ(msg_exchange_msg_set(&slot, &b, &displaced), 1);
    EXPECT_EQ(displaced, &a);
    EXPECT_EQ(msg_exchange_msg_get(&slot), &b);
    EXPECT_EQ(msg_exchange_msg_get(&slot), nullptr);
    EXPECT_EQ(slot.load(), nullptr);
}

TEST(Mailbox, NullMessageIsStoredAndTheTakeEmptiesTheSlot) {
    msg_exchange_slot slot{nullptr};
    void* displaced = &slot;  // must stay as set: nothing is displaced
    // A null message puts a non-null mark in the slot, so a waiting null differs from an empty
    // slot, though a get returns null for both.
    EXPECT_EQ(msg_exchange_msg_set(&slot, nullptr, &displaced), 1);
    EXPECT_EQ(displaced, &slot);
    EXPECT_NE(slot.load(), nullptr);
    EXPECT_EQ(msg_exchange_msg_get(&slot), nullptr);
    EXPECT_EQ(slot.load(), nullptr);
    EXPECT_EQ(msg_exchange_msg_set(nullptr, nullptr, &displaced), 0);
    EXPECT_EQ(msg_exchange_msg_get(nullptr), nullptr);
}

// Two posters and one taker: every message comes out exactly once, either to
// the taker or back to a poster; ASan sees any double free or leak.
TEST(Mailbox, TwoPostersOneTakerLoseNothing) {
    constexpr int kPerPoster = 20000;
    msg_exchange_slot slot{nullptr};
    std::vector<std::atomic<int>> seen(2 * kPerPoster);
    std::atomic<int> posters_done{0};

    auto account = [&seen](void* message) {
        // Whoever receives a message owns it: it is freed here after being counted under its id.
        std::unique_ptr<int> id(static_cast<int*>(message));
        seen[*id].fetch_add(1);
    };
    auto poster = [&](int first) {
        for (int i = first; i < first + kPerPoster; ++i) {
            void* displaced = nullptr;
            msg_exchange_msg_set(&slot, new int(i), &displaced);
            if (displaced) account(displaced);
        }
        posters_done.fetch_add(1);
    };
    std::thread taker([&] {
        // Ends once both posters are done, so a last message may remain.
        while (posters_done.load() < 2)
            if (void* m = msg_exchange_msg_get(&slot)) account(m);
    });
    std::thread p1(poster, 0), p2(poster, kPerPoster);
    p1.join();
    p2.join();
    taker.join();
    // Collects that message after the joins; otherwise its count would stay 0.
    if (void* m = msg_exchange_msg_get(&slot)) account(m);
    for (int i = 0; i < 2 * kPerPoster; ++i) ASSERT_EQ(seen[i].load(), 1) << "message " << i;
}

}  // namespace
