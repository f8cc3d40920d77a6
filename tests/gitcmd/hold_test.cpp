#include "gitcmd/hold.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vq::gitcmd {
namespace {

using namespace std::chrono_literals;

// A rename meets a push: it waits for the push, gives up plainly when the push goes on, and
// holds a push that comes meanwhile until it is done. Other repositories are never held up.
TEST(RepoHolds, ARenameWaitsForUsesAndUsesWaitForIt) {
    RepoHolds holds;
    auto push = holds.Use(Context::Background(), 1);
    ASSERT_TRUE(push);
    auto busy = holds.Exclusive(1, 50ms);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(Is(busy.error(), ErrRepoBusy));
    EXPECT_TRUE(holds.Exclusive(2, 0ms)) << "another repository";
    EXPECT_TRUE(holds.Use(Context::Background(), 1)) << "uses share the repository";

    push->Release();
    auto rename = holds.Exclusive(1, 0ms);
    ASSERT_TRUE(rename);
    std::atomic<bool> pushed = false;
    auto later = std::async(std::launch::async, [&] {
        auto use = holds.Use(Context::Background(), 1);
        pushed = true;
        return use.has_value();
    });
    EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(pushed);
    rename->Release();
    EXPECT_TRUE(later.get());
}

// Pushes that keep coming cannot keep a rename waiting: one that arrives while the rename
// waits is held back behind it, and goes on once the rename has had its turn.
TEST(RepoHolds, AWaitingRenameGoesBeforeLaterUses) {
    RepoHolds holds;
    auto first = holds.Use(Context::Background(), 7);
    ASSERT_TRUE(first);
    auto rename = std::async(std::launch::async, [&] {
        auto hold = holds.Exclusive(7, 60s);
        return hold.has_value();
    });
    // A later use gets through at once only until the rename has begun to wait.
    bool heldBack = false;
    for (auto giveUp = vq::testing::Deadline(30s).At();
         !heldBack && std::chrono::steady_clock::now() < giveUp;) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
        auto later = holds.Use(ctx, 7);
        heldBack = !later && Is(later.error(), ErrDeadlineExceeded);
        cancel();
    }
    ASSERT_TRUE(heldBack);
    first->Release();
    EXPECT_TRUE(rename.get());
    EXPECT_TRUE(holds.Use(Context::Background(), 7));
}

// A use waiting behind a rename ends with its context, as a client that leaves does; the
// rename's refusal lets the uses it held back go on.
TEST(RepoHolds, WaitsEndWithTheContextOrTheRenamesLimit) {
    RepoHolds holds;
    auto rename = holds.Exclusive(3, 0ms);
    ASSERT_TRUE(rename);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return holds.Use(ctx, 3); });
    cancel();
    auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(Is(ended.error(), ErrCanceled));
    rename->Release();

    auto push = holds.Use(Context::Background(), 3);
    ASSERT_TRUE(push);
    auto refused = std::async(std::launch::async, [&] { return holds.Exclusive(3, 200ms); });
    auto behind =
        std::async(std::launch::async, [&] { return holds.Use(Context::Background(), 3); });
    EXPECT_FALSE(refused.get());
    EXPECT_TRUE(behind.get());
}

}  // namespace
}  // namespace vq::gitcmd
