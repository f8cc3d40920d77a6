#include "base/admission.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

ClientKey key(std::string client, std::string network = "") {
    return {std::move(client), std::move(network)};
}

// Takes one at a time for `client`, `most` at most, until refused; how many were admitted,
// all kept.
int64_t takeAll(Admission& admission, std::vector<Admission::Holding>& kept,
                const ClientKey& client, int64_t most) {
    int64_t taken = 0;
    for (; taken < most; ++taken) {
        auto place = admission.TryEnter(client);
        if (!place) break;
        kept.push_back(std::move(*place));
    }
    return taken;
}

// Waits (a bounded time) until `count` wait.
void awaitWaiting(const Admission& admission, size_t count) {
    for (auto until = vq::testing::Deadline(20s).At();
         admission.Waiting() != count && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(admission.Waiting(), count);
}

TEST(Admission, TakesAreAdmittedByTheBoundsAndTheReserveGoesToLightHolders) {
    // Eight shared units and a reserve of four; a client holds at most four, a network six,
    // and in the reserve at most two and three.
    const AdmissionRule rule{.capacity = 12,
                             .perClient = 4,
                             .perNetwork = 6,
                             .reserve = 4,
                             .lightClient = 2,
                             .lightNetwork = 3};
    struct Held {
        ClientKey who;
        int64_t amount;
    };
    struct Case {
        const char* name;
        std::vector<Held> held;
        ClientKey take;
        int64_t amount;
        bool admitted;
    } cases[] = {
        {"a newcomer to an empty house", {}, key("a", "n1"), 1, true},
        {"a client at its bound", {{key("a", "n1"), 4}}, key("a", "n1"), 1, false},
        {"a new address of a network at its bound",
         {{key("a", "n1"), 4}, {key("b", "n1"), 2}},
         key("c", "n1"),
         1,
         false},
        {"more than the capacity at once", {}, key("a", "n1"), 13, false},
        {"a light newcomer once the shared part is full",
         {{key("a", "n1"), 4}, {key("b", "n2"), 4}},
         key("c", "n3"),
         2,
         true},
        {"a newcomer asking more than a light client holds",
         {{key("a", "n1"), 4}, {key("b", "n2"), 4}},
         key("c", "n3"),
         3,
         false},
        {"a client of the flood's network, light itself",
         {{key("a", "n1"), 4}, {key("b", "n2"), 4}},
         key("c", "n1"),
         1,
         false},
        {"a network that took its share of the reserve",
         {{key("a", "n1"), 4}, {key("b", "n2"), 4}, {key("c", "n3"), 2}, {key("d", "n3"), 1}},
         key("e", "n3"),
         1,
         false},
        {"the last unit to a light newcomer",
         {{key("a", "n1"), 4}, {key("b", "n2"), 4}, {key("c", "n3"), 2}, {key("d", "n4"), 1}},
         key("e", "n5"),
         1,
         true},
        {"nothing past the capacity, however light",
         {{key("a", "n1"), 4}, {key("b", "n2"), 4}, {key("c", "n3"), 2}, {key("d", "n4"), 2}},
         key("e", "n5"),
         1,
         false},
        {"a key without a network is bounded as a client",
         {{key("u1"), 4}, {key("u2"), 4}},
         key("u3"),
         2,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Admission admission(rule);
        std::vector<Admission::Holding> kept;
        for (const auto& held : c.held) {
            auto place = admission.TryEnter(held.who, held.amount);
            ASSERT_TRUE(place) << held.who.client;
            kept.push_back(std::move(*place));
        }
        EXPECT_EQ(admission.Admits(c.take, c.amount), c.admitted);
        EXPECT_EQ(admission.TryEnter(c.take, c.amount).has_value(), c.admitted);
    }
}

TEST(Admission, TheReserveStaysForNewcomersUnderEveryFill) {
    // The places of a server under a low descriptor limit: 300, 75 of them the reserve.
    const AdmissionRule rule = ConnectionRule(300);
    ASSERT_EQ(rule.reserve, 75);
    struct Fill {
        const char* name;
        int networks;
        int addresses;  // per network
        int each;       // at most, per address
    } fills[] = {
        {"one address", 1, 1, 1000},
        {"100 addresses of one network, 3 each", 1, 100, 3},
        {"many addresses of eight networks, 1 each", 8, 250, 1},
        {"many addresses of eight networks, 2 each", 8, 250, 2},
        {"many addresses of eight networks, 3 each", 8, 250, 3},
    };
    for (const bool ipv6 : {false, true}) {
        for (const auto& fill : fills) {
            SCOPED_TRACE(std::string(fill.name) + (ipv6 ? ", the /64s of IPv6 /48s" : ""));
            Admission admission(rule);
            std::vector<Admission::Holding> kept;
            int64_t held = 0;
            for (int n = 0; n < fill.networks; ++n) {
                for (int a = 0; a < fill.addresses; ++a) {
                    const std::string address =
                        ipv6 ? fmt::format("2001:db8:{}:{:x}::1", n, a)
                             : fmt::format("10.{}.{}.{}", n, a / 250, a % 250 + 1);
                    auto client = ParseClientKey(address);
                    ASSERT_TRUE(client);
                    held += takeAll(admission, kept, *client, fill.each);
                }
            }
            EXPECT_GT(held, 0);
            // Newcomers from networks never seen get in, a browser's worth each, as many as
            // the reserve holds.
            for (int newcomer = 0; newcomer < 5; ++newcomer) {
                const auto client = ParseClientKey(fmt::format("192.0.{}.1", newcomer));
                EXPECT_EQ(takeAll(admission, kept, *client, 6), 6) << newcomer;
            }
        }
    }
}

TEST(Admission, WaitersAreServedTheirClientsHoldingLeastFirst) {
    // Two slots, two a client: a slot that comes free goes to the waiting client that holds
    // none, though another's second asked first.
    Admission slots({.capacity = 2, .perClient = 2});
    auto heavy = slots.TryEnter(key("heavy"));
    auto other = slots.TryEnter(key("other"));
    ASSERT_TRUE(heavy && other);
    std::vector<std::string> served;
    std::vector<Admission::Holding> kept;
    std::mutex mu;
    auto enter = [&](std::string client) {
        return std::thread([&, client] {
            auto place = slots.Enter(Context::Background(), key(client));
            ASSERT_TRUE(place);
            std::lock_guard lock(mu);
            served.push_back(client);
            kept.push_back(std::move(*place));
        });
    };
    auto second = enter("heavy");
    awaitWaiting(slots, 1);
    auto light = enter("light");
    awaitWaiting(slots, 2);
    other.reset();
    light.join();
    EXPECT_EQ(served, std::vector<std::string>{"light"});
    heavy.reset();
    second.join();
    EXPECT_EQ(served, (std::vector<std::string>{"light", "heavy"}));
    kept.clear();
    EXPECT_EQ(slots.Held(), 0);
}

TEST(Admission, ANewcomerIsNotQueuedBehindANetworksManyWaitersThatHoldNothing) {
    // One slot, held. Three addresses of one network ask, then a newcomer of another, then a
    // second address of the newcomer's network: none holds anything, so the newcomer goes
    // first, then its network's second (two waiting against three), then the flood in its order.
    Admission slots({.capacity = 1});
    auto held = slots.TryEnter(key("holder", "h/24"));
    ASSERT_TRUE(held);
    std::vector<std::string> served;
    std::mutex mu;
    std::vector<std::thread> threads;
    const std::pair<std::string, std::string> askers[] = {
        {"f1", "f/24"}, {"f2", "f/24"}, {"f3", "f/24"}, {"n1", "n/24"}, {"n2", "n/24"}};
    for (const auto& [client, network] : askers) {
        threads.emplace_back([&, client, network] {
            auto place = slots.Enter(Context::Background(), key(client, network));
            ASSERT_TRUE(place);
            std::lock_guard lock(mu);
            served.push_back(client);
        });
        awaitWaiting(slots, threads.size());
    }
    held.reset();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(served, (std::vector<std::string>{"n1", "n2", "f1", "f2", "f3"}));
    EXPECT_EQ(slots.Held(), 0);
}

TEST(Admission, AWaitEndsWithItsContextAndAHoldingGrowsAndShrinks) {
    Admission room({.capacity = 100, .perClient = 60});
    auto first = room.Open(key("a", "n"));
    EXPECT_TRUE(first.TryGrow(50));
    EXPECT_FALSE(first.TryGrow(20)) << "past the client's bound";
    auto other = room.TryEnter(key("b", "n"), 50);
    ASSERT_TRUE(other);

    // A wait ended by a deadline or a cancellation takes nothing and leaves the queue.
    auto [timed, stopTimed] = WithTimeout(Context::Background(), 20ms);
    EXPECT_TRUE(Is(first.Grow(timed, 5).error(), ErrDeadlineExceeded));
    auto [cancelled, cancel] = WithCancel(Context::Background());
    std::thread waiter([&, ctx = cancelled] {
        EXPECT_TRUE(Is(room.Enter(ctx, key("c", "m"), 1).error(), ErrCanceled));
    });
    awaitWaiting(room, 1);
    cancel();
    waiter.join();
    EXPECT_EQ(room.Waiting(), 0u);
    EXPECT_EQ(room.Held(), 100);

    // A growth waits for room, which a shrink gives back.
    std::thread grower([&] { EXPECT_TRUE(first.Grow(Context::Background(), 10)); });
    awaitWaiting(room, 1);
    other->Shrink(30);
    grower.join();
    EXPECT_EQ(first.Amount(), 60);
    EXPECT_EQ(room.HeldByClient(key("a")), 60);
    EXPECT_EQ(room.HeldByNetwork(key("a", "n")), 80);

    first.Release();
    other.reset();
    EXPECT_EQ(room.Held(), 0);
}

// The room of answers' bytes: what a client already holds is charged whatever the rule says
// (the kernel's queue), so its next takes wait; work that must not wait on its own client's
// (its oldest page) grows past the client's and network's shares but never into the reserve.
TEST(Admission, BytesHeldAreChargedAndAClientsOldestWorkGrowsPastItsShareNotIntoTheReserve) {
    Admission room({.capacity = 100,
                    .perClient = 20,
                    .perNetwork = 30,
                    .reserve = 40,
                    .lightClient = 10,
                    .lightNetwork = 10});
    auto queued = room.Open(key("a", "n"));
    queued.Charge(25);
    EXPECT_EQ(room.HeldByClient(key("a")), 25) << "charged past the client's share";
    auto page = room.Open(key("a", "n"));
    EXPECT_FALSE(page.TryGrow(1)) << "its next page waits for its queue";
    EXPECT_TRUE(page.TryGrow(10, /*pastShare=*/true)) << "its oldest does not";

    // Past the share, the oldest still stops where the reserve begins (60), held by others.
    auto others = room.TryEnter(key("b", "m"), 20);
    ASSERT_TRUE(others);
    EXPECT_FALSE(page.TryGrow(10, true)) << "the reserve is kept";
    EXPECT_TRUE(page.TryGrow(5, true));
    auto newcomer = room.TryEnter(key("c", "k"), 10);
    EXPECT_TRUE(newcomer) << "a light newcomer finds the reserve";

    // Waiting past its share, the oldest is let in as room comes back; a wait ended by its
    // context takes nothing.
    const Admission::Turn oldest{.rank = 0, .pastShare = [] { return true; }};
    auto [timed, stopTimed] = WithTimeout(Context::Background(), 20ms);
    EXPECT_TRUE(Is(page.Grow(timed, 10, &oldest).error(), ErrDeadlineExceeded));
    std::thread grower([&] { EXPECT_TRUE(page.Grow(Context::Background(), 10, &oldest)); });
    awaitWaiting(room, 1);
    others->Shrink(20);
    grower.join();
    EXPECT_EQ(page.Amount(), 25);

    // Given back as the client takes its bytes.
    queued.Shrink(25);
    page.Release();
    others.reset();
    newcomer.reset();
    EXPECT_EQ(room.Held(), 0);
    EXPECT_EQ(room.HeldByNetwork(key("a", "n")), 0);
}

// Many pages of one address at once: room that comes back goes to the work begun first, not
// spread over every waiter so that each holds part of what it needs; and work that becomes one
// of the client's oldest while it waits is let past the share when told, not at its next look.
TEST(Admission, RoomGoesToAClientsOlderWorkFirstAndWorkBecomingOldestIsLetPastItsShare) {
    Admission room({.capacity = 100, .perClient = 20});
    auto full = room.TryEnter(key("a"), 20);
    ASSERT_TRUE(full);
    std::mutex mu;
    std::vector<uint64_t> served;
    std::vector<Admission::Holding> kept;
    std::atomic<bool> oldest = false;
    std::vector<std::thread> waiters;
    // Begun in the order 1, 2, 3; they come to wait in the order 3, 1, 2.
    for (uint64_t rank : {3, 1, 2}) {
        waiters.emplace_back([&, rank] {
            auto page = room.Open(key("a"));
            Admission::Turn turn{.rank = rank, .pastShare = {}};
            if (rank == 3) turn.pastShare = [&] { return oldest.load(); };
            EXPECT_TRUE(page.Grow(Context::Background(), 5, &turn));
            std::lock_guard lock(mu);
            served.push_back(rank);
            kept.push_back(std::move(page));
        });
        awaitWaiting(room, waiters.size());
    }
    // The order they are let in, each told before the next is let in.
    auto awaitServed = [&](size_t count) {
        for (auto until = vq::testing::Deadline(20s).At(); std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(1ms)) {
            std::lock_guard lock(mu);
            if (served.size() == count) return;
        }
    };
    full->Shrink(5);
    awaitServed(1);
    full->Shrink(5);
    awaitServed(2);
    EXPECT_EQ(room.HeldByClient(key("a")), 20);
    EXPECT_EQ(room.Waiting(), 1u);
    // Nothing came back, but the last became one of the client's oldest.
    oldest = true;
    room.Reconsider();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(served, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(room.HeldByClient(key("a")), 25);
}

TEST(Admission, ClientsAreAddressesAndIPv6Slash64sOfTheirNetworks) {
    auto keyOf = [](const std::string& text) {
        sockaddr_storage storage{};
        if (text.find(':') == std::string::npos) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, text.c_str(), &in->sin_addr);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
        }
        const ClientKey fromSocket = ClientKeyOf(storage);
        EXPECT_EQ(ParseClientKey(text), fromSocket) << text;
        return fromSocket;
    };
    EXPECT_EQ(keyOf("192.0.2.7"), key("192.0.2.7", "192.0.2.0/24"));
    EXPECT_EQ(keyOf("::ffff:192.0.2.7"), key("192.0.2.7", "192.0.2.0/24"));
    EXPECT_EQ(keyOf("2001:db8:1:2:aaaa::1"), key("2001:db8:1:2::/64", "2001:db8:1::/48"));
    EXPECT_EQ(keyOf("2001:db8:1:2:bbbb::9"), keyOf("2001:db8:1:2:aaaa::1"));
    EXPECT_EQ(ParseClientKey("fe80::1%eth0"), key("fe80::/64", "fe80::/48"));
    EXPECT_EQ(ParseClientKey("proxy-text"), std::nullopt);
    EXPECT_EQ(ParseClientKey("192.0.2.7%x"), std::nullopt);
}

TEST(Admission, PlacesFollowWhicheverLimitIsTighter) {
    struct Case {
        std::optional<int64_t> descriptors, tasks;
        int places;
    } cases[] = {
        {1024, std::nullopt, 768},            // a quarter of the descriptors kept
        {20000, 1200, 900},                   // a task limit below the descriptors
        {1024, 60, 28},                       // a service manager's small task limit: 32 kept
        {std::nullopt, std::nullopt, 12288},  // no limit: the fixed ceiling of tasks
        {50, std::nullopt, 16},               // never fewer than 16
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionPlaces({c.descriptors, c.tasks}), c.places)
            << c.descriptors.value_or(-1) << " " << c.tasks.value_or(-1);
    }
    EXPECT_EQ(SSHPlaces(900), 225);
    EXPECT_EQ(SSHPlaces(16), 8);
}

TEST(Admission, TheTaskLimitIsTheSmallestOnTheWayUpEitherHierarchy) {
    vq::testing::TempDir root;
    auto write = [&](const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root / path).parent_path());
        vq::testing::WriteFile(root / path, text);
    };
    write("proc/mountinfo",
          "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
          "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
          "41 31 0:38 /ns /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
    // The unified hierarchy is mounted from /ns: the group's path is read below that.
    write("proc/cgroup", "8:pids:/svc/app\n0::/ns/svc/app\n");
    write("sys/fs/cgroup/unified/svc/app/pids.max", "max\n");
    write("sys/fs/cgroup/unified/svc/pids.max", "1200\n");
    write("sys/fs/cgroup/unified/pids.max", "2000\n");
    write("sys/fs/cgroup/pids/svc/app/pids.max", "1500\n");
    EXPECT_EQ(CgroupTaskLimit("/proc/cgroup", "/proc/mountinfo", root.Path()), 1200);

    write("sys/fs/cgroup/pids/svc/pids.max", "150\n");
    EXPECT_EQ(CgroupTaskLimit("/proc/cgroup", "/proc/mountinfo", root.Path()), 150);

    write("proc/cgroup", "1:cpu:/svc/app\n");
    EXPECT_EQ(CgroupTaskLimit("/proc/cgroup", "/proc/mountinfo", root.Path()), std::nullopt);
    EXPECT_EQ(CgroupTaskLimit("/proc/missing", "/proc/mountinfo", root.Path()), std::nullopt);
}

TEST(BurstLog, AFloodOfEventsIsOneLineAndTheNextSaysHowManyWentUnlogged) {
    std::vector<std::string> lines;
    SetLogSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
    auto now = testing::ADayIn<BurstLog::Clock>();
    BurstLog burst(60s, [&] { return now; });
    for (int i = 0; i < 1000; ++i) {
        burst.Log("refused {}", i);
        now += 10ms;
    }
    now += 60s;
    burst.Log("refused again");
    SetLogSink(nullptr);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"refused 0\n", "refused again (999 more not logged)\n"}));
}

}  // namespace
}  // namespace vq
