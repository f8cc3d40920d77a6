/*
 * Checks how challengeStore keeps SessionData under string keys: how long an entry lives, how put,
 * peek and take treat an expired one, which entry goes at capacity, and that threads working at
 * once do not disturb each other. The timing tests build the store from a ManualClock and move its
 * now forward, so nothing sleeps. The thread test uses a default-constructed store instead.
 */
#include "webauthn/challenge_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vq::webauthn {
namespace {

using namespace std::chrono_literals;
using Clock = challengeStore::Clock;

// The store's clock callback captures this, so the ManualClock must stay where it is and outlive
// the store. The tests keep to that by declaring the clock first, which destroys it last.
struct ManualClock {
    Clock::time_point now = Clock::time_point{} + 1000h;
    challengeStore Store() {
        return challengeStore([this] { return now; });
    }
};

SessionData State(std::string challenge) {
    SessionData session;
    session.challenge = std::move(challenge);
    return session;
}

TEST(ChallengeStore, EntriesLiveFiveMinutes) {
    ManualClock clock;
    auto store = clock.Store();
    store.put("reg:ann", State("a"));
    store.put("login:b", State("b"));
    clock.now += 5min;
    auto [peeked, found] = store.peek("reg:ann");
    EXPECT_TRUE(found) << "live until the expiry itself has passed";
    EXPECT_EQ(peeked.challenge, "a");
    EXPECT_TRUE(store.peek("reg:ann").second) << "peek removes nothing";

    clock.now += 1ns;
    EXPECT_FALSE(store.peek("reg:ann").second);
    EXPECT_EQ(store.size(), 2u) << "an expired entry stays until take or put meets it";
    EXPECT_FALSE(store.take("reg:ann").second);
    EXPECT_EQ(store.size(), 1u) << "take removes an expired entry too";
    // Here login:b, put at the same instant as reg:ann, has expired too. The sweep drops it and
    // reg:bob comes in, so the size is 1 before and after.
    store.put("reg:bob", State("c"));
    EXPECT_EQ(store.size(), 1u) << "put sweeps the expired entries";

    auto [taken, ok] = store.take("reg:bob");
    EXPECT_TRUE(ok);
    EXPECT_EQ(taken.challenge, "c");
    EXPECT_FALSE(store.take("reg:bob").second) << "a ceremony state is taken once";
    EXPECT_FALSE(store.take("reg:nobody").second);
}

TEST(ChallengeStore, PutReplacesAndRenews) {
    ManualClock clock;
    auto store = clock.Store();
    store.put("reg:ann", State("first"));
    clock.now += 4min;
    store.put("reg:ann", State("second"));
    clock.now += 4min;
    // Eight minutes have passed since the first put but only four since the second; had the first
    // expiry been kept, nothing would be found.
    auto [session, found] = store.peek("reg:ann");
    EXPECT_TRUE(found) << "the new entry has its own five minutes";
    EXPECT_EQ(session.challenge, "second");
    EXPECT_EQ(store.size(), 1u);
}

TEST(ChallengeStore, CapacityEvictsTheEntryThatExpiresFirst) {
    ManualClock clock;
    auto store = clock.Store();
    for (size_t i = 0; i < challengeStore::kCapacity; ++i) {
        store.put("login:" + std::to_string(i), State(std::to_string(i)));
        if (i == 0 || i == 1) clock.now += 1s;  // entries 0 and 1 expire before the others
    }
    ASSERT_EQ(store.size(), challengeStore::kCapacity);

    // Putting login:0 again renews its expiry, which leaves login:1 as the entry that expires
    // first and so the one to go when a new key arrives.
    store.put("login:0", State("again"));
    EXPECT_EQ(store.size(), challengeStore::kCapacity) << "an existing key evicts nothing";
    EXPECT_TRUE(store.peek("login:1").second);

    store.put("login:new", State("new"));
    EXPECT_EQ(store.size(), challengeStore::kCapacity);
    EXPECT_FALSE(store.peek("login:1").second) << "the entry that expires first went";
    EXPECT_TRUE(store.peek("login:0").second);
    EXPECT_TRUE(store.peek("login:new").second);
    EXPECT_TRUE(store.peek("login:2").second);

    // Once everything has expired, one put empties the store before adding.
    clock.now += 6min;
    store.put("reg:ann", State("x"));
    EXPECT_EQ(store.size(), 1u);
}

TEST(ChallengeStore, SharedByManyThreads) {
    challengeStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 500; ++i) {
                auto key = "login:" + std::to_string(t) + "-" + std::to_string(i);
                store.put(key, State(key));
                // Each key belongs to one thread and is taken right after its put, so every take
                // must succeed and the store must end up empty.
                auto [session, found] = store.take(key);
                EXPECT_TRUE(found);
                EXPECT_EQ(session.challenge, key);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace vq::webauthn
