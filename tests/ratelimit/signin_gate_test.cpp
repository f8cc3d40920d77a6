#include "ratelimit/signin_gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "ratelimit/ratelimit.hpp"

namespace vq::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = SignInGate::Clock;

// A clock the test moves; the gate's waiting checks look at it every millisecond.
class SharedClock {
public:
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
    Clock::time_point now_ = Clock::now();
};

// Waits (a bounded time) until `count` checks wait at the gate.
void awaitWaiting(const SignInGate& gate, size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (gate.Waiting() != count && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(gate.Waiting(), count);
}

// One failed check of `account` from `client`; whether the gate let it run.
bool fail(SignInGate& gate, std::string_view client, std::string_view account = "admin") {
    return gate.Enter(client, account).has_value();
}

bool succeed(SignInGate& gate, std::string_view client) {
    auto turn = gate.Enter(client, "admin");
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

    void Start(const std::string& client, bool succeeds = false) {
        checks_.emplace_back(client, std::async(std::launch::async, [this, client, succeeds] {
                                 auto turn = gate_.Enter(client, "admin");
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
    auto flooding = gate.Enter("flood", "admin");
    ASSERT_TRUE(flooding);
    Checks waiting(gate);
    waiting.Start("flood");
    awaitWaiting(gate, 1);
    auto mine = gate.Enter("admin's address", "admin");
    ASSERT_TRUE(mine);
    EXPECT_EQ(gate.Waiting(), 1u);
    mine->Succeeded();
    mine.reset();
    flooding.reset();
    EXPECT_TRUE(waiting.Ran(0));
}

// Clients with failures behind them, then checks that wait for the one place left to run, in
// order of arrival; the order in which they run.
struct Failed {
    std::string client;
    int times;
    int at;  // seconds after the start
};
struct Shape {
    const char* name;
    std::vector<Failed> failed;
    int arriveAt;  // seconds after the start
    std::vector<std::string> arrive;
    std::string knowsPassword;
    std::vector<std::string> runs;
};

TEST(SignInGate, ChecksRunInTheOrderOfTheirClientsStanding) {
    const std::string admin = "192.0.2.1";
    const std::vector<Shape> shapes = {
        {"a newcomer runs before a flood's first guesses from a network that failed",
         {{"10.0.0.9", 1, 0}},
         1,
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", admin},
         admin,
         {admin, "10.0.0.3", "10.0.0.2", "10.0.0.1"}},
        {"new IPv6 /64s of a site that failed are no newcomers",
         {{"2001:db8:1:1::/64", 1, 0}},
         1,
         {"2001:db8:1:2::/64", "2001:db8:2:1::/64", "2001:db8:1:3::/64"},
         "2001:db8:2:1::/64",
         {"2001:db8:2:1::/64", "2001:db8:1:3::/64", "2001:db8:1:2::/64"}},
        {"a wave of first guesses from a network never seen runs after a later check",
         {},
         0,
         {"10.1.0.1", "10.1.0.2", "10.1.0.3", admin},
         admin,
         {admin, "10.1.0.3", "10.1.0.2", "10.1.0.1"}},
        {"failing clients run after the others, those that asked less lately first",
         {{"a", 3, 0}, {"b", 1, 0}, {"c", 2, 0}},
         1,
         {"a", "b", "c", "d"},
         "d",
         {"d", "b", "c", "a"}},
        {"a minute without failures puts a client before those that failed within it",
         {{"typist", 2, 0}, {"flood", 3, 61}},
         62,
         {"flood", "typist"},
         "typist",
         {"typist", "flood"}},
        {"of clients that asked as often, the one that asked longer ago runs first",
         {{"x", 1, 0}, {"y", 1, 10}},
         20,
         {"y", "x"},
         "",
         {"x", "y"}},
        {"a client with another check under way is failing",
         {{"f", 3, 0}},
         1,
         {"p", "p", "f", "n"},
         "n",
         {"n", "p", "p", "f"}},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        SharedClock clock;
        const auto start = clock();
        SignInGate gate;
        gate.SetClock([&clock] { return clock(); });
        for (const auto& failed : shape.failed) {
            clock.Advance(start + std::chrono::seconds(failed.at) - clock());
            for (int i = 0; i < failed.times; ++i) ASSERT_TRUE(fail(gate, failed.client));
        }
        clock.Advance(start + std::chrono::seconds(shape.arriveAt) - clock());
        // Both places to run taken, then one of them freed once all wait.
        auto held = gate.Enter("holder", "admin");
        auto freed = gate.Enter("other holder", "admin");
        ASSERT_TRUE(held && freed);
        Checks checks(gate);
        for (size_t i = 0; i < shape.arrive.size(); ++i) {
            checks.Start(shape.arrive[i], shape.arrive[i] == shape.knowsPassword);
            awaitWaiting(gate, i + 1);
        }
        freed->Succeeded();
        freed.reset();
        for (size_t i = 0; i < shape.arrive.size(); ++i) EXPECT_TRUE(checks.Ran(i)) << i;
        EXPECT_EQ(checks.Order(), shape.runs);
        held->Succeeded();
    }
}

TEST(SignInGate, FewWaitAndABetterPlacedNewcomerTakesTheLastPlace) {
    SignInGate gate({.running = 1, .waiting = 2, .maxWait = 30s});
    ASSERT_TRUE(fail(gate, "flood"));
    auto running = gate.Enter("other", "bob");
    ASSERT_TRUE(running);
    Checks checks(gate);
    checks.Start("flood");
    awaitWaiting(gate, 1);
    checks.Start("flood");
    awaitWaiting(gate, 2);
    // Placed no better than the last waiter: refused at once.
    EXPECT_FALSE(fail(gate, "flood"));
    // Better placed: the last flood check makes room and is refused.
    checks.Start("admin", true);
    EXPECT_FALSE(checks.Ran(1));
    awaitWaiting(gate, 2);
    running.reset();
    EXPECT_TRUE(checks.Ran(0));
    EXPECT_TRUE(checks.Ran(2));
    EXPECT_EQ(checks.Order(), (std::vector<std::string>{"admin", "flood"}));

    // Of newcomers the later is placed first, and one turned away comes back as no newcomer.
    SignInGate fresh({.running = 1, .waiting = 2});
    auto holding = fresh.Enter("other", "bob");
    ASSERT_TRUE(holding);
    Checks newcomers(fresh);
    newcomers.Start("first");
    awaitWaiting(fresh, 1);
    newcomers.Start("second");
    awaitWaiting(fresh, 2);
    newcomers.Start("third", true);
    EXPECT_FALSE(newcomers.Ran(0));
    awaitWaiting(fresh, 2);
    EXPECT_FALSE(fail(fresh, "first"));
    holding.reset();
    EXPECT_TRUE(newcomers.Ran(1));
    EXPECT_TRUE(newcomers.Ran(2));
    EXPECT_EQ(newcomers.Order(), (std::vector<std::string>{"third", "second"}));

    // A check that waits too long gives up.
    SharedClock clock;
    SignInGate brief({.running = 1, .maxWait = 5s});
    brief.SetClock([&clock] { return clock(); });
    auto held = brief.Enter("other", "bob");
    ASSERT_TRUE(held);
    Checks late(brief);
    late.Start("late");
    awaitWaiting(brief, 1);
    clock.Advance(5s);
    EXPECT_FALSE(late.Ran(0));
    EXPECT_EQ(brief.Waiting(), 0u);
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
    auto held = gate.Enter("recent", "admin");
    ASSERT_TRUE(held);
    // ... and the typist's check after its quiet minute runs beside it, not after it.
    Checks checks(gate);
    checks.Start("typist", true);
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (checks.Order().empty() && gate.Waiting() == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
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
