#include "ratelimit/signin_gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace vq::ratelimit {
namespace {

using namespace std::chrono_literals;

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

TEST(SignInGate, AClientThatIsNotTryingItsLuckIsNotQueuedBehindOnesThatAre) {
    // One slot stays for it...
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

    // ... and where there is none, it runs before them.
    SignInGate single({.running = 1, .waiting = 8});
    auto running = single.Enter("other", "bob");
    ASSERT_TRUE(running);
    Checks checks(single);
    for (int i = 0; i < 3; ++i) checks.Start("flood");
    awaitWaiting(single, 3);
    checks.Start("admin", true);
    awaitWaiting(single, 4);
    running.reset();
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(checks.Ran(i));
    EXPECT_EQ(checks.Order(), (std::vector<std::string>{"admin", "flood", "flood", "flood"}));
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

    // A check that waits too long gives up.
    SignInGate brief({.running = 1, .waiting = 2, .maxWait = 50ms});
    auto held = brief.Enter("other", "bob");
    ASSERT_TRUE(held);
    EXPECT_FALSE(fail(brief, "late"));
    EXPECT_EQ(brief.Waiting(), 0u);
}

TEST(SignInGate, FailingClientsPayFromBudgetsThatOthersNeverSpend) {
    SignInGate gate({.freeFailures = 2, .perAccount = 3, .overall = 5});
    // Two failures are a client's own; past them three checks a minute for one account and
    // five for all together.
    EXPECT_TRUE(fail(gate, "flood"));
    EXPECT_TRUE(fail(gate, "flood"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail(gate, "flood")) << i;
    EXPECT_FALSE(fail(gate, "flood")) << "the account's budget is spent";
    EXPECT_TRUE(fail(gate, "flood", "bob"));
    EXPECT_TRUE(fail(gate, "flood", "carol"));
    EXPECT_FALSE(fail(gate, "flood", "dave")) << "the overall budget is spent";
    EXPECT_TRUE(fail(gate, "other", "erin"));
    EXPECT_TRUE(fail(gate, "other", "erin"));
    EXPECT_FALSE(fail(gate, "other", "erin")) << "spent for every client that pays";

    // A client that has not been failing never pays, however spent the budgets are.
    for (int i = 0; i < 3; ++i) {
        auto turn = gate.Enter("admin's address", "admin");
        ASSERT_TRUE(turn);
        turn->Succeeded();
    }

    // A success forgets the failures before it.
    SignInGate strict({.freeFailures = 1, .perAccount = 1, .overall = 1});
    EXPECT_TRUE(fail(strict, "typist"));
    {
        auto turn = strict.Enter("typist", "admin");  // paid: the budgets are spent
        ASSERT_TRUE(turn);
        turn->Succeeded();
    }
    EXPECT_TRUE(fail(strict, "typist"));
    EXPECT_FALSE(fail(strict, "typist"));
}

}  // namespace
}  // namespace vq::ratelimit
