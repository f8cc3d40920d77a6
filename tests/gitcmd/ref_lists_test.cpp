/*
 * Tests a cache of name lists that is keyed by repository and by reference generation and shared
 * between threads. A caller that finds no usable list runs the read function it passed in, while
 * others asking for the same list wait for that read. Promises hold a read open at a chosen point,
 * so the overlaps do not depend on timing.
 */
#include "gitcmd/ref_lists.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vq::gitcmd {
namespace {

using Names = std::vector<std::string>;

TEST(RefLists, KeptPerGenerationAndReadOnceByConcurrentCallers) {
    RefLists<std::string> lists(10, std::chrono::seconds(30));
    const Context ctx = Context::Background();
    std::atomic<int> reads = 0;
    auto reader = [&](std::string name) {
        return [&reads, name](const Context&) -> Result<Names> {
            ++reads;
            return Names{name};
        };
    };

    // Callers arriving while the list is read wait for it; late ones find it kept.
    constexpr int kCallers = 8;
    std::atomic<int> arrived = 0;
    std::promise<void> allArrived;
    auto slow = [&](const Context&) -> Result<Names> {
        ++reads;
        allArrived.get_future().wait();
        return Names{"a"};
    };
    std::vector<std::future<Result<RefLists<std::string>::Shared>>> answers;
    for (int i = 0; i < kCallers; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
            // Arrival is counted before Get, since the caller inside slow blocks until all eight
            // have arrived. Counted afterwards, the promise would never be set.
            if (++arrived == kCallers) allArrived.set_value();
            return lists.Get(ctx, "r", 1, slow);
        }));
    }
    for (auto& answer : answers) EXPECT_EQ(**answer.get(), Names{"a"});
    EXPECT_EQ(reads, 1);

    // Read at generation 1: it serves 1 and older, a later generation reads anew.
    EXPECT_EQ(**lists.Get(ctx, "r", 0, reader("b")), Names{"a"});
    EXPECT_EQ(**lists.Get(ctx, "r", 2, reader("c")), Names{"c"});
    EXPECT_EQ(**lists.Get(ctx, "r", 2, reader("d")), Names{"c"});
    EXPECT_EQ(**lists.Get(ctx, "other", 2, reader("e")), Names{"e"});
    // Only "a", "c" and "e" were read; "b" and "d" were answered from kept lists.
    EXPECT_EQ(reads, 3);

    // A failed read keeps nothing.
    auto failing = [](const Context&) -> Result<Names> { return Fail("no repository"); };
    // The next call asks for the same key and generation, so a kept failure would come back
    // instead of "f".
    EXPECT_EQ(lists.Get(ctx, "gone", 0, failing).error().Message(), "no repository");
    EXPECT_EQ(**lists.Get(ctx, "gone", 0, reader("f")), Names{"f"});
}

TEST(RefLists, AWaiterWhoseContextEndsStops) {
    RefLists<std::string> lists(10, std::chrono::seconds(30));
    std::promise<void> release;
    std::promise<void> started;
    auto first = std::async(std::launch::async, [&] {
        return lists.Get(Context::Background(), "r", 0, [&](const Context&) -> Result<Names> {
            started.set_value();
            release.get_future().wait();
            return Names{"a"};
        });
    });
    // Makes sure the first read is under way, so the second call has to wait for it. The read is
    // released only after that call returns, so a waiter that ignored its context would hang here.
    started.get_future().wait();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto waited =
        lists.Get(ctx, "r", 0, [](const Context&) -> Result<Names> { return Names{"b"}; });
    EXPECT_TRUE(Is(waited.error(), ErrCanceled));
    release.set_value();
    EXPECT_EQ(**first.get(), Names{"a"});
}

}  // namespace
}  // namespace vq::gitcmd
