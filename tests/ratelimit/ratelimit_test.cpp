/*
 * Tests a per-key fixed-window limiter and the function that turns a peer address and a
 * forwarded-for value into a client key. The limiter tests hand it a clock they move themselves,
 * so windows of up to an hour pass without sleeping. The address rules are a table of inputs and
 * wanted keys and need no clock.
 */
#include "ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace vq::ratelimit {
namespace {

using namespace std::chrono_literals;

// The function from Fn reads now through this pointer, so the clock must outlive the limiter and
// must not be moved or copied away.
struct FakeClock {
    Limiter::Clock::time_point now = vq::testing::ADayIn<Limiter::Clock>();
    std::function<Limiter::Clock::time_point()> Fn() {
        return [this] { return now; };
    }
};

TEST(Limiter, FixedWindowPerKey) {
    FakeClock clock;
    Limiter sign(10, 60s, clock.Fn());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(sign.Allow("1.2.3.4")) << i;
    EXPECT_FALSE(sign.Allow("1.2.3.4")) << "the eleventh in the window";
    EXPECT_TRUE(sign.Allow("5.6.7.8")) << "other keys have their own budget";
    clock.now += 59s;
    EXPECT_FALSE(sign.Allow("1.2.3.4"));
    clock.now += 1s;
    EXPECT_FALSE(sign.Allow("1.2.3.4")) << "the window ends after, not at, its reset time";
    clock.now += 1ms;
    EXPECT_TRUE(sign.Allow("1.2.3.4")) << "a new window";
}

TEST(Limiter, RefusalsDoNotProlongTheWindow) {
    FakeClock clock;
    Limiter reg(3, 3600s, clock.Fn());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(reg.Allow("k"));
    for (int i = 0; i < 50; ++i) {
        clock.now += 60s;
        EXPECT_FALSE(reg.Allow("k"));
    }
    // The refusals end 3000 s after the first call; 601 s more make 3601, just past the window.
    // Had a refusal restarted it, this call would fail.
    clock.now += 601s;
    EXPECT_TRUE(reg.Allow("k"));
}

TEST(Limiter, SweepDropsExpiredBucketsAtMostOnceAMinute) {
    FakeClock clock;
    Limiter l(1, 10s, clock.Fn());
    l.Allow("a");
    l.Allow("b");
    clock.now += 30s;
    l.Allow("c");
    EXPECT_EQ(l.Buckets(), 3u) << "swept on the first call only";
    // At 30 s the last sweep is under a minute old, so expired a and b still count. At 61 s a
    // sweep is due, and c, opened at 30 s with a 10 s window, goes too.
    clock.now += 31s;
    l.Allow("d");
    EXPECT_EQ(l.Buckets(), 1u) << "a, b and c expired; only d is left";
}

// IPv6 clients are keyed by their /64, mapped IPv4 ones by the plain IPv4 address.
TEST(ClientIP, AddressRules) {
    struct Case {
        std::string remote, xff;
        bool trust;
        std::string want;
    } cases[] = {
        {"192.0.2.7:5555", "", false, "192.0.2.7"},
        {"[::ffff:192.0.2.7]:5555", "", false, "192.0.2.7"},
        {"[2001:db8:1:2:3:4:5:6]:443", "", false, "2001:db8:1:2::/64"},
        {"[2001:db8:1:2:ffff::1]:443", "", false, "2001:db8:1:2::/64"},
        {"[fe80::1%eth0]:22", "", false, "fe80::/64"},
        {"[::1]:80", "", false, "::/64"},
        {"not-an-address", "", false, "not-an-address"},
        {"", "", false, "unknown"},
        {"192.0.2.7:5555", "203.0.113.9", false, "192.0.2.7"},
        {"192.0.2.7:5555", "203.0.113.9", true, "203.0.113.9"},
        // Behind a proxy the last entry is the one the proxy wrote; the first is the client's.
        {"192.0.2.7:5555", "1.1.1.1, 203.0.113.9", true, "203.0.113.9"},
        {"192.0.2.7:5555", " 2001:db8::1 ", true, "2001:db8::/64"},
        {"192.0.2.7:5555", "garbage", true, "garbage"},
        {"192.0.2.7:5555", "", true, "192.0.2.7"},
        {"192.0.2.7:5555", "a, ", true, "192.0.2.7"},
        {"01.2.3.4:1", "", false, "01.2.3.4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClientIP(c.remote, c.xff, c.trust), c.want) << c.remote << " | " << c.xff;
    }
}

}  // namespace
}  // namespace vq::ratelimit
