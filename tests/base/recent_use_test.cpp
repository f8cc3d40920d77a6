#include "base/recent_use.hpp"

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(RecentSlots, OneIsKeptForAccountsAndNetworksThatHeldLittleLately) {
    auto now = testing::ADayIn<RecentUse::Clock>();
    RecentSlots slots(2);
    slots.Now = [&now] { return now; };
    auto [done, cancel] = WithCancel(Context::Background());
    cancel();
    // What Enter gives without waiting.
    const auto takes = [&](const ClientKey& key) { return slots.Enter(done, key); };
    const ClientKey a{"ua", "10.0.1.0/24"}, b{"ub", "10.0.2.0/24"}, c{"uc", "10.0.3.0/24"};

    // Three accounts run long checks back to back: between runs they hold nothing, but they
    // held slots for seconds lately.
    for (const auto& key : {a, b, c}) {
        auto slot = takes(key);
        ASSERT_TRUE(slot);
        now += 5s;
    }
    auto running = takes(a);
    ASSERT_TRUE(running);
    EXPECT_FALSE(takes(b));
    EXPECT_FALSE(takes(c));
    // An account from a network new to the slots runs at once, in the slot kept, and so do
    // a light user's short checks one after another.
    for (int i = 0; i < 3; ++i) {
        auto light = takes({"ud", "10.0.4.0/24"});
        EXPECT_TRUE(light) << i;
        now += 100ms;
    }
    auto fresh = takes({"ud", "10.0.4.0/24"});
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(takes({"ue", "10.0.5.0/24"})) << "the kept slot is taken";
    now += 5s;
    fresh->Release();
    // A new account from a network that held slots for seconds lately is not new, nor is an
    // account that did from a new network.
    EXPECT_FALSE(takes({"ue", "10.0.1.0/24"}));
    EXPECT_FALSE(takes({"ud", "10.0.6.0/24"}));
    // Half a minute or so later an account counts as new again.
    now += 40s;
    EXPECT_TRUE(takes(b));
    // Nobody's work waits while the shared slot is free.
    running->Release();
    EXPECT_TRUE(takes(c));
}

}  // namespace
}  // namespace vq
