/*
 * Checks how the end of a context travels: down from parent to child and not back up, whether by
 * an explicit cancel or by a deadline. The tests derive contexts from Context::Background(), end
 * one, and look at Done, Err, WaitFor and the callbacks registered with OnCancel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndRunsCallbacksOnce) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    std::atomic<int> calls = 0;
    auto reg = child.OnCancel([&] { ++calls; });
    EXPECT_FALSE(child.Done());
    cancelParent();
    // The second cancel must do nothing: `calls` would be 2 below if it ran the callbacks again.
    cancelParent();
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
    EXPECT_EQ(calls, 1);
    // Registering on an ended context runs the callback at once.
    auto late = child.OnCancel([&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST(Context, ChildCancelLeavesParentRunning) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    cancelChild();
    EXPECT_TRUE(child.Done());
    EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlineFiresCallbacks) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    std::atomic<bool> fired = false;
    auto reg = ctx.OnCancel([&] { fired = true; });
    EXPECT_TRUE(ctx.WaitFor(5s));
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
    // The timer thread runs the callbacks right after it marks the context done.
    for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fired);
    // A child's deadline never extends its parent's.
    auto [child, cancelChild] = WithTimeout(ctx, 1h);
    EXPECT_TRUE(child.Done());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    bool ran = false;
    {
        // The registration lasts as long as `reg`. It goes out of scope at the end of this block,
        // before the cancel, and that alone takes the callback off.
        auto reg = ctx.OnCancel([&] { ran = true; });
    }
    cancel();
    EXPECT_FALSE(ran);
}

TEST(Context, WithoutCancelOutlivesItsParent) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    // The parent has already ended here, so the detached context must not pick up even an end that
    // came before it was made.
    EXPECT_FALSE(WithoutCancel(ctx).Done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The short sleep lets the main thread get into WaitFor first, so that the cancel has to wake
    // it.
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    EXPECT_TRUE(ctx.WaitFor(10s));
    t.join();
}

}  // namespace
}  // namespace vq
