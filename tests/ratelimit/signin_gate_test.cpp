#include "ratelimit/signin_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ratelimit/ratelimit.hpp"
#include "support/wait.hpp"

namespace vq::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = SignInGate::Clock;

// A clock the test moves; the gate's waiting checks look at it every millisecond.
class SharedClock {
public:
    explicit SharedClock(Clock::time_point start = testing::ADayIn<Clock>()) : now_(start) {}
    Clock::time_point operator()() const {
        std::lock_guard lock(mu_);
        return now_;
    }
    void Advance(Clock::duration by) {
        std::lock_guard lock(mu_);
        now_ += by;
    }

private:
    mutable std::mutex mu_;
    Clock::time_point now_;
};

// Where the gate's clock starts: a steady clock starts near zero at boot, and the gate must
// stand the same a second, a minute, a quarter of an hour and a month after.
const std::vector<Clock::time_point> kStarts = {
    Clock::time_point(1s), Clock::time_point(59s), Clock::time_point(14min),
    Clock::time_point(std::chrono::days(30))};

// Waits (a bounded time) until `count` checks wait at the gate.
void awaitWaiting(const SignInGate& gate, size_t count) {
    ASSERT_TRUE(testing::WaitUntil(
        fmt::format("{} checks waiting at the gate", count), 20s,
        [&] { return gate.Waiting() == count; }, 1ms))
        << gate.Waiting() << " wait";
}

// The key of an address, of an IPv6 /64 written as one, or of a name that is no address.
ClientKey keyOf(std::string_view client) {
    std::string_view address = client;
    if (address.ends_with("/64")) address.remove_suffix(3);
    if (auto key = ParseClientKey(address)) return *key;
    return {std::string(client), ""};
}

std::optional<SignInGate::Turn> enter(SignInGate& gate, std::string_view client,
                                      std::string_view account = "admin",
                                      const Context& ctx = Context::Background()) {
    return gate.Enter(ctx, keyOf(client), account);
}

// One failed check of `account` from `client`; whether the gate let it run.
bool fail(SignInGate& gate, std::string_view client, std::string_view account = "admin") {
    return enter(gate, client, account).has_value();
}

bool succeed(SignInGate& gate, std::string_view client) {
    auto turn = enter(gate, client);
    if (turn) turn->Succeeded();
    return turn.has_value();
}

// Runs checks on threads of their own and notes the order in which they run.
class Checks {
public:
    explicit Checks(SignInGate& gate) : gate_(gate) {}
    ~Checks() {
        for (auto& [name, ran] : checks_) {
            if (ran.valid()) ran.wait();
        }
    }

    void Start(const std::string& client, bool succeeds = false,
               const Context& ctx = Context::Background(), const std::string& account = "admin") {
        checks_.emplace_back(client, std::async(std::launch::async, [=, this] {
                                 auto turn = enter(gate_, client, account, ctx);
                                 if (!turn) return false;
                                 std::lock_guard lock(mu_);
                                 order_.push_back(client);
                                 if (succeeds) turn->Succeeded();
                                 return true;
                             }));
    }
    // Whether the check started as the `i`th ran (waiting for it to end).
    bool Ran(size_t i) { return checks_.at(i).second.get(); }
    std::vector<std::string> Order() {
        std::lock_guard lock(mu_);
        return order_;
    }

private:
    SignInGate& gate_;
    std::mutex mu_;
    std::vector<std::string> order_;
    std::vector<std::pair<std::string, std::future<bool>>> checks_;
};

TEST(SignInGate, OneDerivationIsLeftForClientsThatAreNotFailing) {
    SignInGate gate;
    ASSERT_TRUE(fail(gate, "flood"));
    auto flooding = enter(gate, "flood");
    ASSERT_TRUE(flooding);
    Checks waiting(gate);
    waiting.Start("flood");
    awaitWaiting(gate, 1);
    auto mine = enter(gate, "admin's address");
    ASSERT_TRUE(mine);
    EXPECT_EQ(gate.Waiting(), 1u);
    mine->Succeeded();
    mine.reset();
    flooding.reset();
    EXPECT_TRUE(waiting.Ran(0));
}

// Clients with failures (or a right password) behind them, then checks that wait for the one
// place left to run, in order of arrival; the order in which they run. A client is written
// "address account" where the account is not "admin".
struct Failed {
    std::string client;
    int times;
    int at;              // seconds after the start
    bool right = false;  // one right password instead
};
struct Shape {
    const char* name;
    std::vector<Failed> failed;
    int arriveAt;  // seconds after the start
    std::vector<std::string> arrive;
    std::string knowsPassword;
    std::vector<std::string> runs;
    // Checks turned away for waiting too long just before the others arrive.
    std::vector<std::string> turnedAway = {};
};

// The client and the account of "address account".
std::pair<std::string, std::string> clientAndAccount(const std::string& written) {
    const auto space = written.find(' ');
    if (space == std::string::npos) return {written, "admin"};
    return {written.substr(0, space), written.substr(space + 1)};
}

TEST(SignInGate, ChecksRunInTheOrderOfTheirClientsStanding) {
    const std::string admin = "192.0.2.1";
    const std::vector<Shape> shapes = {
        {"a newcomer runs before a flood's first guesses from a network that failed",
         {{"10.0.0.9", 1, 0}},
         1,
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", admin},
         admin,
         {admin, "10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"new IPv6 /64s of a site that failed stand behind a newcomer",
         {{"2001:db8:1:1::/64", 1, 0}},
         1,
         {"2001:db8:1:2::/64", "2001:db8:2:1::/64", "2001:db8:1:3::/64"},
         "2001:db8:2:1::/64",
         {"2001:db8:2:1::/64", "2001:db8:1:2::/64", "2001:db8:1:3::/64"}},
        {"a network never seen counts once among newcomers, from its first check",
         {},
         0,
         {"10.1.0.1", "10.1.0.2", "10.1.0.3", admin},
         admin,
         {"10.1.0.1", admin, "10.1.0.2", "10.1.0.3"}},
        {"clients run in order of their failures, however recent",
         {{"a", 3, 0}, {"b", 1, 0}, {"c", 2, 0}, {"typist", 2, 0}, {"flood", 3, 61}},
         62,
         {"a", "b", "flood", "c", "typist", "d"},
         "d",
         {"d", "b", "c", "typist", "a", "flood"}},
        {"of clients that failed as often, the one that asked longer ago runs first",
         {{"x", 1, 0}, {"y", 1, 10}},
         20,
         {"y", "x"},
         "",
         {"x", "y"}},
        {"a client with another check under way runs after one that asks once",
         {{"f", 3, 0}},
         1,
         {"p", "p", "f", "n"},
         "n",
         {"n", "p", "p", "f"}},
        {"one mistyped password runs before invented accounts' from a network that failed",
         {{"203.0.113.1", 1, 0},
          {"10.2.0.1 nouser1", 1, 1},
          {"10.2.0.2 nouser2", 1, 2},
          {"10.2.0.3 nouser3", 1, 3},
          {"10.2.0.4 nouser4", 1, 4}},
         5,
         {"10.2.0.5 nouser5", "10.2.0.6 nouser6", "203.0.113.1"},
         "203.0.113.1",
         {"203.0.113.1", "10.2.0.5", "10.2.0.6"}},
        {"a right password clears its client's standing and its network's",
         {{"198.51.100.1", 3, 0}, {"198.51.100.1", 1, 1, true}, {"10.3.0.1", 3, 1}},
         2,
         {"10.3.0.2", "198.51.100.7", "198.51.100.1"},
         "198.51.100.1",
         {"198.51.100.7", "198.51.100.1", "10.3.0.2"}},
        {"a check turned away for waiting counts as no failure",
         {{"x", 1, 0}, {"y", 2, 0}},
         20,
         {"y", "x"},
         "",
         {"x", "y"},
         {"x"}},
    };
    for (const auto start : kStarts) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(fmt::format("{} s after the clock's zero: {}",
                                     std::chrono::duration_cast<std::chrono::seconds>(
                                         start.time_since_epoch())
                                         .count(),
                                     shape.name));
            SharedClock clock(start);
            SignInGate gate;
            gate.SetClock([&clock] { return clock(); });
            for (const auto& failed : shape.failed) {
                clock.Advance(start + std::chrono::seconds(failed.at) - clock());
                const auto [client, account] = clientAndAccount(failed.client);
                if (failed.right) {
                    ASSERT_TRUE(succeed(gate, client));
                    continue;
                }
                for (int i = 0; i < failed.times; ++i) ASSERT_TRUE(fail(gate, client, account));
            }
            clock.Advance(start + std::chrono::seconds(shape.arriveAt) - clock());
            // Both places to run taken, then one of them freed once all wait.
            auto held = enter(gate, "holder");
            auto freed = enter(gate, "other holder");
            ASSERT_TRUE(held && freed);
            if (!shape.turnedAway.empty()) {
                Checks away(gate);
                for (size_t i = 0; i < shape.turnedAway.size(); ++i) {
                    away.Start(shape.turnedAway[i]);
                    awaitWaiting(gate, i + 1);
                }
                clock.Advance(SignInGateOptions{}.maxWait + 1s);
                for (size_t i = 0; i < shape.turnedAway.size(); ++i) {
                    EXPECT_FALSE(away.Ran(i)) << i;
                }
            }
            Checks checks(gate);
            for (size_t i = 0; i < shape.arrive.size(); ++i) {
                const auto [client, account] = clientAndAccount(shape.arrive[i]);
                checks.Start(client, client == shape.knowsPassword, Context::Background(),
                             account);
                awaitWaiting(gate, i + 1);
            }
            freed->Succeeded();
            freed.reset();
            for (size_t i = 0; i < shape.arrive.size(); ++i) EXPECT_TRUE(checks.Ran(i)) << i;
            EXPECT_EQ(checks.Order(), shape.runs);
            held->Succeeded();
        }
    }
}

TEST(SignInGate, AnAccountThatStartedChecksLatelyWaitsBehindOthers) {
    // Right passwords of one account from new addresses of networks never seen: each is a
    // newcomer, but the account started a check lately and another account none.
    SignInGate gate({.running = 1});
    auto running = enter(gate, "203.0.113.1", "mallory");
    ASSERT_TRUE(running);
    std::vector<std::string> order;
    std::mutex mu;
    std::vector<std::thread> checks;
    auto start = [&](std::string client, std::string account) {
        checks.emplace_back([&, client, account] {
            auto turn = enter(gate, client, account);
            ASSERT_TRUE(turn);
            turn->Succeeded();
            std::lock_guard lock(mu);
            order.push_back(client);
        });
    };
    for (int i = 2; i < 5; ++i) {
        start(fmt::format("192.0.{}.1", i), "mallory");
        awaitWaiting(gate, static_cast<size_t>(i - 1));
    }
    start("198.51.100.1", "admin");
    awaitWaiting(gate, 4);
    running->Succeeded();
    running.reset();
    for (auto& t : checks) t.join();
    EXPECT_EQ(order,
              (std::vector<std::string>{"198.51.100.1", "192.0.2.1", "192.0.3.1", "192.0.4.1"}));
}

TEST(SignInGate, OnlyClientsWithFailuresAreTurnedAway) {
    SharedClock clock;
    SignInGate gate({.running = 1, .waiting = 2, .maxWait = 30s});
    gate.SetClock([&clock] { return clock(); });
    ASSERT_TRUE(fail(gate, "typist"));
    clock.Advance(2min);
    ASSERT_TRUE(fail(gate, "flood"));
    auto running = enter(gate, "other", "bob");
    ASSERT_TRUE(running);
    Checks checks(gate);
    checks.Start("flood");
    awaitWaiting(gate, 1);
    checks.Start("flood");
    awaitWaiting(gate, 2);
    // Placed no better than the last of the failing clients' waiters: refused at once.
    EXPECT_FALSE(fail(gate, "flood"));
    // A client that never failed waits, however many wait, and takes nobody's place.
    checks.Start("admin", true);
    awaitWaiting(gate, 3);
    // Better placed, with failures remembered: the last flood check makes room.
    clock.Advance(20s);
    checks.Start("typist", true);
    EXPECT_FALSE(checks.Ran(1));
    awaitWaiting(gate, 3);
    // Past the longest wait only a check of a client with failures gives up.
    clock.Advance(11s);
    EXPECT_FALSE(checks.Ran(0));
    awaitWaiting(gate, 2);
    running.reset();
    EXPECT_TRUE(checks.Ran(2));
    EXPECT_TRUE(checks.Ran(3));
    EXPECT_EQ(checks.Order(), (std::vector<std::string>{"admin", "typist"}));
}

TEST(SignInGate, AWaitEndsWithItsClientAndMarksNothing) {
    SignInGate gate({.running = 1});
    ASSERT_TRUE(fail(gate, "flood-a"));
    auto running = enter(gate, "other", "bob");
    ASSERT_TRUE(running);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Checks checks(gate);
    checks.Start("192.0.2.1", false, ctx);
    awaitWaiting(gate, 1);
    cancel();
    EXPECT_FALSE(checks.Ran(0));
    EXPECT_EQ(gate.Waiting(), 0u);
    // Its client is no failing one: a later check of its runs before a failing client's.
    checks.Start("flood-a");
    awaitWaiting(gate, 1);
    checks.Start("192.0.2.1", true);
    awaitWaiting(gate, 2);
    running.reset();
    EXPECT_TRUE(checks.Ran(1));
    EXPECT_TRUE(checks.Ran(2));
    EXPECT_EQ(checks.Order(), (std::vector<std::string>{"192.0.2.1", "flood-a"}));
}

TEST(SignInGate, FailingClientsPayFromBudgetsThatOthersNeverSpend) {
    SharedClock clock;
    SignInGate gate({.freeFailures = 1, .perAccount = 3, .overall = 5});
    gate.SetClock([&clock] { return clock(); });
    // A client's first failure is its own; past it three checks a minute for one account and
    // five for all together.
    EXPECT_TRUE(fail(gate, "flood"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail(gate, "flood")) << i;
    EXPECT_FALSE(fail(gate, "flood")) << "the account's budget is spent";
    EXPECT_TRUE(fail(gate, "flood", "bob"));
    EXPECT_TRUE(fail(gate, "flood", "carol"));
    EXPECT_FALSE(fail(gate, "flood", "dave")) << "the overall budget is spent";
    EXPECT_TRUE(fail(gate, "other", "erin"));
    EXPECT_FALSE(fail(gate, "other", "erin")) << "spent for every client that pays";

    // A client that has not been failing never pays, however spent the budgets are.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(succeed(gate, "admin's address"));

    // A minute after its last failure a client's next check is its own, once while its
    // failures are remembered.
    clock.Advance(59s);
    EXPECT_FALSE(fail(gate, "other", "erin"));
    clock.Advance(1s);
    EXPECT_TRUE(fail(gate, "other", "erin"));
    EXPECT_FALSE(fail(gate, "other", "erin")) << "failing again";
    clock.Advance(2min);
    EXPECT_TRUE(fail(gate, "flood")) << "its own quiet minute";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail(gate, "flood")) << "a new window " << i;
    EXPECT_FALSE(fail(gate, "other")) << "its check after a quiet minute is spent";
    clock.Advance(14min);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail(gate, "flood")) << i;
    EXPECT_TRUE(fail(gate, "other")) << "its failures are forgotten";
    EXPECT_FALSE(fail(gate, "other"));

    // A success forgets the failures before it.
    SignInGate strict({.freeFailures = 1, .perAccount = 1, .overall = 1});
    EXPECT_TRUE(fail(strict, "typist"));
    EXPECT_TRUE(succeed(strict, "typist"));  // paid: the budgets are spent
    EXPECT_TRUE(fail(strict, "typist"));
    EXPECT_FALSE(fail(strict, "typist"));
}

TEST(SignInGate, GuessesFromRotatingAddressesOfOneNetworkArePaidFromTheAccountsBudget) {
    for (const auto start : kStarts) {
        SCOPED_TRACE(start.time_since_epoch().count());
        SharedClock clock(start);
        SignInGate gate({.perAccount = 3, .overall = 100});
        gate.SetClock([&clock] { return clock(); });
        // Twenty addresses of one /24, and the /64s of one /48, each guessing once: the
        // network's first failure for the account is its own, the rest paid.
        const auto guesses = [&](const std::string& account, auto address) {
            int ran = 0;
            for (int i = 1; i <= 20; ++i) ran += fail(gate, address(i), account);
            return ran;
        };
        const auto ofOne24 = [](int i) { return fmt::format("10.4.0.{}", i); };
        const auto ofOne48 = [](int i) { return fmt::format("2001:db8:5:{}::/64", i); };
        EXPECT_EQ(guesses("alice", ofOne24), 1 + 3);
        EXPECT_EQ(guesses("bob", ofOne48), 1 + 3);
        // A network never seen has its own first failure; a clean network's right password
        // is never refused.
        EXPECT_TRUE(fail(gate, "10.5.0.1", "alice"));
        EXPECT_FALSE(fail(gate, "10.5.0.2", "alice"));
        EXPECT_TRUE(succeed(gate, "192.0.2.1"));
        // A minute on: the budget again, and each address that failed has one check of its
        // own after its quiet minute.
        clock.Advance(61s);
        EXPECT_EQ(guesses("alice", ofOne24), 4 + 3);
        // And so on: twice the budget a minute at most, however many addresses.
        clock.Advance(61s);
        EXPECT_EQ(guesses("alice", ofOne24), 3 + 3);
    }
}

TEST(SignInGate, AClientTurnedAwayByTheBudgetsIsNotFailingOnceItsMinuteIsOver) {
    SharedClock clock;
    SignInGate gate({.perAccount = 1, .overall = 100});
    gate.SetClock([&clock] { return clock(); });
    ASSERT_TRUE(fail(gate, "typist"));
    ASSERT_TRUE(fail(gate, "flood"));
    ASSERT_TRUE(fail(gate, "flood"));  // the account's check of the minute
    clock.Advance(30s);
    EXPECT_FALSE(fail(gate, "typist"));
    clock.Advance(31s);
    // A failing client's check holds the one place failing clients have...
    ASSERT_TRUE(fail(gate, "recent"));
    auto held = enter(gate, "recent");
    ASSERT_TRUE(held);
    // ... and the typist's check after its quiet minute runs beside it, not after it.
    Checks checks(gate);
    checks.Start("typist", true);
    testing::WaitUntil(
        "the typist's check to run or wait", 20s,
        [&] { return !checks.Order().empty() || gate.Waiting() != 0; }, 1ms);
    EXPECT_EQ(gate.Waiting(), 0u);
    held.reset();
    EXPECT_TRUE(checks.Ran(0));
}

TEST(SignInGate, AClientGetsTwoChecksOfItsOwnWhileItsFailuresAreRemembered) {
    // However a guesser paces itself, with budgets that someone else keeps spent.
    for (const std::chrono::seconds pause : {1s, 61s, 300s}) {
        SCOPED_TRACE(pause.count());
        SharedClock clock;
        SignInGate gate({.perAccount = 1, .overall = 1});
        gate.SetClock([&clock] { return clock(); });
        int checked = 0;
        for (auto spent = 0s; spent < 15min; spent += pause) {
            while (fail(gate, "spender")) {
            }
            checked += fail(gate, "guesser");
            clock.Advance(pause);
        }
        EXPECT_EQ(checked, 2);
    }
}

}  // namespace
}  // namespace vq::ratelimit
