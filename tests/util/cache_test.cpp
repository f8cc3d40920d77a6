#include "util/cache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "support/wait.hpp"

namespace vq::util {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
    CacheClock::time_point now = vq::testing::ADayIn<CacheClock>();
    void Attach(auto& cache) {
        cache.SetClock([this] { return now; });
    }
};

// What the cache holds under `key`, as a copy a test can compare.
template <class C, class K>
auto Value(C& cache, const K& key) {
    auto held = cache.Get(key);
    return held ? std::optional(*held) : std::nullopt;
}

int64_t Length(const std::string& s) {
    return static_cast<int64_t>(s.size());
}

TEST(Cache, EvictsOldestInsertionNotLeastUsed) {
    Cache<std::string, int> c(2, 0s);
    c.Set("a", 1);
    c.Set("b", 2);
    EXPECT_EQ(Value(c, "a"), 1);
    c.Set("c", 3);
    EXPECT_FALSE(Value(c, "a"));
    EXPECT_EQ(Value(c, "b"), 2);
    EXPECT_EQ(Value(c, "c"), 3);

    // A re-stored key becomes the newest.
    Cache<std::string, int> d(2, 0s);
    d.Set("a", 1);
    d.Set("b", 2);
    d.Set("a", 10);
    d.Set("c", 3);
    EXPECT_FALSE(Value(d, "b"));
    EXPECT_EQ(Value(d, "a"), 10);
    EXPECT_EQ(d.Len(), 2);
}

TEST(Cache, ByteBudgetCountsKeysAndValues) {
    auto c = NewSizedCache<std::string, std::string>(10, 20, Length);
    c.Set("a", "12345");
    c.Set("b", "123");
    c.Set("zero", "");
    EXPECT_EQ(c.Bytes(), 14);
    // Exactly the budget: the oldest go until the rest fit; a newer small one stays.
    c.Set("full", "012345678901");
    EXPECT_FALSE(Value(c, "a"));
    EXPECT_FALSE(Value(c, "b"));
    EXPECT_EQ(Value(c, "zero"), "");
    EXPECT_EQ(c.Bytes(), 4 + 16);
    EXPECT_EQ(c.Len(), 2);
    // Too large for the whole budget: not stored, and the old value under the key is gone.
    c.Set("zero", "01234567890123456");
    EXPECT_FALSE(Value(c, "zero"));
    EXPECT_EQ(c.Bytes(), 16);
    EXPECT_EQ(c.Len(), 1);

    // Empty values still cost their keys: long keys a client chose fill the budget as well.
    auto refs = NewSizedCache<std::string, std::string>(10000, 64 << 10, Length, 30s);
    for (int i = 0; i < 100; ++i) refs.Set(std::string(10000 + i, '~'), "");
    EXPECT_LE(refs.Bytes(), 64 << 10);
    EXPECT_EQ(refs.Len(), 6);
    EXPECT_TRUE(Value(refs, std::string(10099, '~')));

    // Keys of a fixed size count that size.
    Cache<int, std::string> z(10, 2 * sizeof(int), Length);
    z.Set(1, "");
    z.Set(2, "");
    z.Set(3, "");
    EXPECT_FALSE(Value(z, 1));
    EXPECT_EQ(z.Len(), 2);
}

TEST(Cache, TimeToLive) {
    auto c = NewCache<std::string, int>(10, 1h);
    FakeClock clock;
    clock.Attach(c);
    c.Set("default", 1);
    c.SetTTL("short", 2, 60s);
    c.SetTTL("forever", 3, 0s);
    c.SetTTL("negative", 4, -5s);

    clock.now += 60s;  // exactly at the short entry's end: expired
    EXPECT_EQ(c.Len(), 4);
    EXPECT_FALSE(Value(c, "short"));
    EXPECT_EQ(c.Len(), 3);
    EXPECT_EQ(Value(c, "default"), 1);

    clock.now += 2h;
    EXPECT_EQ(c.Len(), 3);  // expired but unread entries stay until something removes them
    EXPECT_FALSE(Value(c, "default"));
    EXPECT_EQ(Value(c, "forever"), 3);
    EXPECT_EQ(Value(c, "negative"), 4);

    // Entries past their life at the front of the order go when another is stored.
    auto refs = NewSizedCache<std::string, std::string>(10, 1 << 20, Length, 30s);
    clock.Attach(refs);
    refs.Set("a", "1");
    refs.Set("b", "2");
    clock.now += 31s;
    refs.Set("c", "3");
    EXPECT_EQ(refs.Len(), 1);
    EXPECT_EQ(refs.Bytes(), 2);
}

TEST(Cache, DeleteAdjustsBytes) {
    Cache<std::string, std::string> c(10, 100, Length);
    c.Set("a", "1234");
    c.Set("b", "12");
    c.Delete("missing");
    EXPECT_EQ(c.Bytes(), 8);
    c.Delete("a");
    EXPECT_EQ(c.Bytes(), 3);
    EXPECT_FALSE(Value(c, "a"));
    // The order keeps the remaining keys: "b" is now the oldest.
    Cache<std::string, int> d(2, 0s);
    d.Set("a", 1);
    d.Set("b", 2);
    d.Set("c", 3);
    d.Delete("c");
    d.Set("d", 4);
    d.Set("e", 5);
    EXPECT_FALSE(Value(d, "b"));
    EXPECT_EQ(Value(d, "d"), 4);
}

TEST(Cache, DigestKeysAndConcurrentUse) {
    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        size_t operator()(const Digest& d) const {
            return std::hash<std::string_view>()(
                std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
        }
    };
    Cache<Digest, std::string, DigestHash> c(1000, 5min);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&c, t] {
            for (int i = 0; i < 2000; ++i) {
                Digest d{};
                d[0] = static_cast<unsigned char>(t);
                d[1] = static_cast<unsigned char>(i % 256);
                d[2] = static_cast<unsigned char>(i / 256);
                c.Set(d, "v");
                c.Get(d);
                if (i % 3 == 0) c.Delete(d);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(c.Len(), 1000);
}

TEST(Cache, HitsShareTheStoredValue) {
    Cache<std::string, std::string> c(10, 0s);
    c.Set("page", std::string(1000, 'x'));
    auto first = c.Get("page");
    auto second = c.Get("page");
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    auto loaded = c.GetOrLoad(Context::Background(), "page", []() -> Result<std::string> {
        ADD_FAILURE() << "a held value was loaded again";
        return "";
    });
    EXPECT_EQ(loaded->get(), first.get());
}

TEST(Cache, GetOrLoadRunsOneLoadPerKey) {
    const Error costly("too costly");
    struct Case {
        const char* name;
        bool expired;    // the key holds a value whose life has ended, else it is missing
        bool oversized;  // the loaded value is larger than the whole byte budget
        bool fails;      // the load fails with a failure the cache keeps
    };
    for (const Case c : {Case{"missing", false, false, false}, Case{"expired", true, false, false},
                         Case{"over the byte budget", false, true, false},
                         Case{"too costly", false, false, true}}) {
        Cache<std::string, std::string> cache(10, 4, Length);
        FakeClock clock;
        clock.Attach(cache);
        cache.KeepFailures([&](const Error& err) { return Is(err, costly); }, 60s);
        if (c.expired) {
            cache.SetTTL("k", "old", 30s);
            clock.now += 30s;
        }
        std::atomic<int> loads = 0;
        auto load = [&]() -> Result<std::string> {
            const int n = ++loads;
            if (c.fails) return Fail(Error::Wrapped("listing: too costly", costly));
            return (c.oversized ? "large-v" : "v") + std::to_string(n);
        };
        std::vector<std::string> got(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // The one load ends only once the seven others wait for it.
                auto value = cache.GetOrLoad(Context::Background(), "k", [&] {
                    while (cache.Waiting() < 7) std::this_thread::yield();
                    return load();
                });
                got[t] = value ? **value : value.error().Message();
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(loads, 1) << c.name;
        const std::string want = c.fails ? "listing: too costly" : c.oversized ? "large-v1" : "v1";
        for (const auto& value : got) EXPECT_EQ(value, want) << c.name;

        // What was kept answers from memory; a failure only until its time ends.
        auto again = cache.GetOrLoad(Context::Background(), "k", load);
        EXPECT_EQ(loads, c.oversized ? 2 : 1) << c.name;
        if (!c.fails) continue;
        ASSERT_FALSE(again);
        EXPECT_TRUE(Is(again.error(), costly));
        EXPECT_FALSE(cache.Get("k"));
        clock.now += 59s;
        EXPECT_FALSE(cache.GetOrLoad(Context::Background(), "k", load));
        EXPECT_EQ(loads, 1);
        clock.now += 1s;
        EXPECT_FALSE(cache.GetOrLoad(Context::Background(), "k", load));
        EXPECT_EQ(loads, 2);
    }
}

TEST(Cache, GetOrLoadFailuresAndLeavers) {
    Cache<std::string, std::string> cache(10, 0s);
    std::latch loading(1);
    std::latch release(1);
    Result<Cache<std::string, std::string>::Shared> first;
    std::thread loader([&] {
        first = cache.GetOrLoad(Context::Background(), "k", [&]() -> Result<std::string> {
            loading.count_down();
            release.wait();
            return Fail("client left");
        });
    });
    loading.wait();

    // A waiter whose client leaves returns while the load goes on.
    auto [gone, leave] = WithCancel(Context::Background());
    std::thread leaver([&] {
        auto value = cache.GetOrLoad(gone, "k", []() -> Result<std::string> {
            ADD_FAILURE() << "a waiter loaded while the load was running";
            return "";
        });
        EXPECT_FALSE(value);
    });
    leave();
    leaver.join();

    // The failed load keeps nothing; the caller after it loads for itself.
    release.count_down();
    loader.join();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), "client left");
    EXPECT_FALSE(cache.Get("k"));
    auto next =
        cache.GetOrLoad(Context::Background(), "k", [] { return Result<std::string>("v"); });
    ASSERT_TRUE(next);
    EXPECT_EQ(**next, "v");
    EXPECT_EQ(*cache.Get("k"), "v");
}

TEST(Cache, GetOrRefreshReloadsAnAgedValueInTheBackground) {
    auto cache = NewCache<std::string, std::string>(10, 30s);
    FakeClock clock;
    clock.Attach(cache);
    const auto any = [](const std::string&) { return true; };
    const auto never = [](const Context&) -> Result<std::string> {
        ADD_FAILURE() << "a second load started while one was running";
        return "";
    };
    std::atomic<int> loads = 0;
    // Each load blocks until the test lets it go, so a caller that waited for one would hang.
    auto reload = [&](std::latch& release, Result<std::string> value) {
        return [&release, &loads, value](const Context& ctx) -> Result<std::string> {
            EXPECT_FALSE(ctx.Done()) << "the reload runs under the caller's context";
            ++loads;
            release.wait();
            return value;
        };
    };
    cache.Set("k", "old");
    clock.now += 30s;

    // The caller that finds the aged value, though its client has already left, gets it at
    // once, and so does the next while the one reload runs.
    auto [gone, leave] = WithCancel(Context::Background());
    leave();
    std::latch release(1);
    auto first = cache.GetOrRefresh(gone, "k", reload(release, "new"), any);
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, "old");
    auto during = cache.GetOrRefresh(Context::Background(), "k", never, any);
    EXPECT_EQ(**during, "old");
    // A value the caller no longer accepts (one read before a push) is never handed out: this
    // caller waits for the running load, and returns when its client leaves.
    auto rejected =
        cache.GetOrRefresh(gone, "k", never, [](const std::string& held) { return held != "old"; });
    EXPECT_FALSE(rejected);
    release.count_down();
    cache.WaitForRefreshes();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(**cache.GetOrRefresh(Context::Background(), "k", never, any), "new");

    // A failed reload keeps the aged value; the caller after it starts another.
    clock.now += 30s;
    std::latch failing(1);
    failing.count_down();
    EXPECT_EQ(
        **cache.GetOrRefresh(Context::Background(), "k", reload(failing, Fail("git failed")), any),
        "new");
    cache.WaitForRefreshes();
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(**cache.GetOrRefresh(Context::Background(), "k", reload(failing, "newer"), any),
              "new");
    cache.WaitForRefreshes();
    EXPECT_EQ(loads, 3);
    EXPECT_EQ(**cache.GetOrRefresh(Context::Background(), "k", never, any), "newer");

    // A cache going away ends the reload it started and waits for it.
    {
        auto ending = NewCache<std::string, std::string>(10, 30s);
        ending.SetClock([&clock] { return clock.now; });
        ending.Set("k", "old");
        clock.now += 30s;
        auto held = ending.GetOrRefresh(
            Context::Background(), "k",
            [](const Context& ctx) -> Result<std::string> {
                ctx.Wait();
                return Fail(ctx.Err());
            },
            any);
        EXPECT_EQ(**held, "old");
    }
}

TEST(Cache, GetOrLoadLoadsDifferentKeysAtOnce) {
    Cache<std::string, std::string> cache(10, 0s);
    // Each load waits for the other to start: loads taken one at a time would never end.
    std::latch both(2);
    auto load = [&](const std::string& key) {
        return cache.GetOrLoad(Context::Background(), key, [&]() -> Result<std::string> {
            both.arrive_and_wait();
            return key;
        });
    };
    std::thread a([&] { EXPECT_EQ(**load("a"), "a"); });
    EXPECT_EQ(**load("b"), "b");
    a.join();
}

}  // namespace
}  // namespace vq::util
