#include "util/cache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace vq::util {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
    CacheClock::time_point now = CacheClock::time_point() + 1h;
    void Attach(auto& cache) {
        cache.SetClock([this] { return now; });
    }
};

int64_t Length(const std::string& s) {
    return static_cast<int64_t>(s.size());
}

TEST(Cache, EvictsOldestInsertionNotLeastUsed) {
    Cache<std::string, int> c(2, 0s);
    c.Set("a", 1);
    c.Set("b", 2);
    EXPECT_EQ(c.Get("a"), 1);
    c.Set("c", 3);
    EXPECT_FALSE(c.Get("a"));
    EXPECT_EQ(c.Get("b"), 2);
    EXPECT_EQ(c.Get("c"), 3);

    // A re-stored key becomes the newest.
    Cache<std::string, int> d(2, 0s);
    d.Set("a", 1);
    d.Set("b", 2);
    d.Set("a", 10);
    d.Set("c", 3);
    EXPECT_FALSE(d.Get("b"));
    EXPECT_EQ(d.Get("a"), 10);
    EXPECT_EQ(d.Len(), 2);
}

TEST(Cache, ByteBudget) {
    auto c = NewSizedCache<std::string, std::string>(10, 10, Length);
    c.Set("a", "12345");
    c.Set("b", "123");
    c.Set("zero", "");
    EXPECT_EQ(c.Bytes(), 8);
    // Exactly the budget: the oldest go until the rest hold 0 bytes; a newer empty one stays.
    c.Set("full", "0123456789");
    EXPECT_FALSE(c.Get("a"));
    EXPECT_FALSE(c.Get("b"));
    EXPECT_EQ(c.Get("zero"), "");
    EXPECT_EQ(c.Get("full"), "0123456789");
    EXPECT_EQ(c.Bytes(), 10);
    // Too large for the whole budget: not stored, and the old value under the key is gone.
    c.Set("full", "01234567890");
    EXPECT_FALSE(c.Get("full"));
    EXPECT_EQ(c.Bytes(), 0);
    EXPECT_EQ(c.Len(), 1);

    // Zero-size values count only against the entry bound.
    Cache<int, std::string> z(2, 10, Length);
    z.Set(1, "");
    z.Set(2, "");
    z.Set(3, "");
    EXPECT_FALSE(z.Get(1));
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
    EXPECT_FALSE(c.Get("short"));
    EXPECT_EQ(c.Len(), 3);
    EXPECT_EQ(c.Get("default"), 1);

    clock.now += 2h;
    EXPECT_EQ(c.Len(), 3);  // expired but unread entries stay until something removes them
    EXPECT_FALSE(c.Get("default"));
    EXPECT_EQ(c.Get("forever"), 3);
    EXPECT_EQ(c.Get("negative"), 4);
}

TEST(Cache, DeleteAdjustsBytes) {
    Cache<std::string, std::string> c(10, 100, Length);
    c.Set("a", "1234");
    c.Set("b", "12");
    c.Delete("missing");
    EXPECT_EQ(c.Bytes(), 6);
    c.Delete("a");
    EXPECT_EQ(c.Bytes(), 2);
    EXPECT_FALSE(c.Get("a"));
    // The order keeps the remaining keys: "b" is now the oldest.
    Cache<std::string, int> d(2, 0s);
    d.Set("a", 1);
    d.Set("b", 2);
    d.Set("c", 3);
    d.Delete("c");
    d.Set("d", 4);
    d.Set("e", 5);
    EXPECT_FALSE(d.Get("b"));
    EXPECT_EQ(d.Get("d"), 4);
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

}  // namespace
}  // namespace vq::util
