// The gate that password checks at sign-in pass (the sign-in form, git's and the registry's
// Basic authentication). A check is a key derivation of 64 MiB and about a fifth of a
// CPU-second, two at a time in the process and one at a time for a client (an Admission), so
// the gate decides whose check gets the next derivation and whose is not run at all. It knows
// a client by a ClientKey (an address or an IPv6 /64, and its network, an IPv4 /24 or an IPv6
// /48) and remembers what failed: a client's failures since its last success, a network's
// failures and the accounts that failed from it, each for `memory` after the last one, and
// how many checks of each account started lately. A time not yet come is none at all: no
// clock's zero stands for "never", so a server a minute after boot behaves as one up for days.
//
// - A check's standing is the failures remembered for its client and for its network, and one
//   more when its network (else its client) has another check under way that came before.
//   Checks run fewest first; among equals, those of the accounts that started fewer checks
//   lately (a start counts half as much each quarter of a minute after), then those of the
//   clients that asked less lately, then the earlier.
// - A client is failing while it, or its network, failed within the last minute, or while it
//   has another check under way. Failing clients' checks run one at a time, so a derivation
//   is always left for the others.
// - Only a client with failures remembered for it or its network can be turned away: its
//   checks wait only while few such wait (a better-placed one takes the last one's place) and
//   for maxWait at most. Any other check waits until it runs or its client leaves. Being
//   turned away is no failure and marks nothing.
// - A failure counts against its client and its network, and marks its account as failed
//   from that network. A client's check is its own when the client has no failure remembered
//   and its network none for that account, or, once while its failures are remembered, when
//   it is its first check after a minute without a failure. Every other check is paid, as it
//   starts, from a budget per account and one for all accounts together, each so many a
//   minute; past either it is refused before any derivation.
// - A right password clears its client's failures, takes them off its network's, and lifts
//   the network's mark on that account: a user who mistyped stands as before at once.
//
// Why the administrator's right password, from an address and network that have not been
// failing, is never refused and waits for a few derivations at most, whatever the flood: his
// standing is nought, and each shape puts at most a few checks at nought before his.
// - Wrong guesses from new addresses, for his account or for invented ones: after its first
//   failure a network's checks stand behind his, and are failing, so one derivation stays
//   free; only a new network's first check ranks with his.
// - The /64s of one IPv6 /48 are one network, as above.
// - Right passwords of an account of the flood's own, from new addresses of one /24: after
//   its first check the /24 has one under way, so the others stand behind his; over new /24s,
//   each stands at nought, but the account started many checks lately and his few, so his
//   goes first. A success costs nothing and marks nothing.
// - Any of these sent all at once or paced: a network's first check counts against the
//   others from when it comes, not when it fails, and no order depends on the pace.
// The one flood this cannot tell from him is one whose every guess is the first of a new
// network, faster than the derivations run: he then waits behind those that came before him.
//
// Why someone who mistyped gets in at his next right try: a failure or two of his, and of his
// network's, stand before a flood's checks from networks that failed more; his right password
// is paid from his account's budget, which only guesses for his account spend. Where a flood
// spends that, his next check a minute after his last failure is his own.
//
// Why guessing one account is capped however many addresses send it: past a network's first
// failure for it, every check of an address of that network for it is paid, and each address
// has one check of its own after a quiet minute at most once while its failures are
// remembered. So one address, one /24 or one /48 gets 1 + perAccount checks in its first
// minute and at most 2 x perAccount a minute after, and N networks never seen N more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/admission.hpp"
#include "base/client_key.hpp"
#include "base/recent_use.hpp"
#include "base/context.hpp"
#include "ratelimit/ratelimit.hpp"

namespace vq::ratelimit {

struct SignInGateOptions {
    int running = 2;  // checks under way at once, as many as the derivation slots
    // Checks of clients with failures remembered that may wait, and how long each may.
    size_t waiting = 8;
    std::chrono::milliseconds maxWait = std::chrono::seconds(10);
    int freeFailures = 1;
    std::chrono::milliseconds memory = std::chrono::minutes(15);
    int64_t perAccount = 10;  // paid checks a minute for one account
    int64_t overall = 30;     // paid checks a minute for all accounts together
};

class SignInGate {
    struct Client;

public:
    using Clock = std::chrono::steady_clock;

    explicit SignInGate(SignInGateOptions options = {});

    // A check's place among those running. Unless Succeeded is called, the check counts as
    // failed when the turn ends. A default turn passes no gate and records nothing.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)),
              client_(other.client_),
              account_(std::move(other.account_)),
              arrival_(other.arrival_),
              failing_(other.failing_),
              marked_(other.marked_),
              succeeded_(other.succeeded_),
              slot_(std::move(other.slot_)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

        void Succeeded() { succeeded_ = true; }

    private:
        friend class SignInGate;
        Turn(SignInGate* gate, Client* client, std::string account, uint64_t arrival, bool failing,
             bool marked, Admission::Holding slot)
            : gate_(gate),
              client_(client),
              account_(std::move(account)),
              arrival_(arrival),
              failing_(failing),
              marked_(marked),
              slot_(std::move(slot)) {}
        SignInGate* gate_ = nullptr;
        Client* client_ = nullptr;
        std::string account_;
        uint64_t arrival_ = 0;
        bool failing_ = false;
        bool marked_ = false;
        bool succeeded_ = false;
        Admission::Holding slot_;  // its derivation
    };

    // Waits until a check of `account`'s password for `client` may run; none when it is
    // refused or `ctx` ends first.
    std::optional<Turn> Enter(const Context& ctx, const ClientKey& client,
                              std::string_view account);

    // Checks waiting now.
    size_t Waiting() const;

    // The gate's clock, for tests; waiting checks then look at it every millisecond.
    void SetClock(std::function<Clock::time_point()> now);

private:
    using Time = std::optional<Clock::time_point>;
    struct Network {
        std::set<uint64_t> arrivals;  // of its clients' checks running or waiting
        int failures = 0;
        Time lastFailure;
        // The accounts a failure from it was checked for, and when.
        std::unordered_map<std::string, Clock::time_point> failedAccounts;
    };
    struct Client {
        std::string key;
        std::string network;  // empty: the key is no address
        int active = 0;       // checks running or waiting
        int running = 0;
        int failures = 0;
        Time lastFailure;
        bool quietCheckUsed = false;  // the free check after a minute without failures
        double asked = 0;             // checks asked for, each counting less as it ages
        Time askedAt;                 // when its last check ended
    };
    enum class State { waiting, running, refused, unpaid };
    struct Waiter {
        Client* client;
        std::string account;
        uint64_t arrival;
        State state = State::waiting;
        bool failing = false;  // counted as such while it runs
        bool marked = false;   // it marked its account as failed from its network
        Admission::Holding slot;
    };

    Clock::time_point now() const;
    // Waits for a change, or until `until` on the gate's clock; under mu_.
    void waitUntil(std::unique_lock<std::mutex>& lock, Time until);

    // Whether `at` was less than `span` before `now`.
    static bool within(const Time& at, Clock::duration span, Clock::time_point now) {
        return at && now - *at < span;
    }
    int failures(const Client& client, Clock::time_point now) const;
    int failures(const Network* network, Clock::time_point now) const;
    Network* networkOf(const Client& client);
    const Network* networkOf(const Client& client) const;
    bool failing(const Client& client, Clock::time_point now) const;
    // The failures remembered for the waiter's client and network, and one for an earlier
    // check of its network (or client) under way.
    int standing(const Waiter& waiter, Clock::time_point now) const;
    // Whether a client's checks may be refused.
    bool refusable(const Client& client, Clock::time_point now) const;
    // How many checks of the waiter's account started lately, each counting half as much
    // each quarter of a minute after.
    double accountUse(const Waiter& waiter, Clock::time_point now) const;
    double asked(const Client& client, Clock::time_point now) const;
    // Whether waiter `a` is placed before waiter `b`.
    bool before(const Waiter& a, const Waiter& b, Clock::time_point now) const;
    int failingSlots() const;
    // Whether a check may start, paying for it when it has to; under mu_.
    bool afford(Waiter& waiter, Clock::time_point now);

    // Starts waiting checks while there is room to run them; under mu_.
    void startWaiting(Clock::time_point now);
    void release(Turn& turn);
    ClientKey keyOf(const Client& client) const { return {client.key, client.network}; }
    // Forgets a check that ended; under mu_.
    void leave(Client* client, uint64_t arrival);
    void sweep(Clock::time_point now);
    // Whether the client has nothing under way and nothing to remember.
    bool idle(const Client& client, Clock::time_point now) const;
    void forgetIfIdle(Client* client, Clock::time_point now);

    const SignInGateOptions options_;
    std::function<Clock::time_point()> testClock_;
    Limiter perAccount_;
    Limiter overall_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::unordered_map<std::string, Client> clients_;
    std::unordered_map<std::string, Network> networks_;
    RecentUse accounts_;  // checks started
    std::vector<Waiter*> waiters_;
    // The derivations running, one at a time for a client. Not for a network: someone who
    // shares his network with a flood is placed before its failing clients, and would wait
    // for its checks one by one.
    Admission derivations_;
    int runningFailing_ = 0;
    uint64_t arrivals_ = 0;
    Time nextSweep_;
};

}  // namespace vq::ratelimit
