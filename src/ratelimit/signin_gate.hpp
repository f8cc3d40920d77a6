// The gate that password checks at sign-in pass (the sign-in form, git's and the registry's
// Basic authentication). A check is a key derivation of 64 MiB and about a fifth of a
// CPU-second, two at a time in the process and one at a time for a client (an Admission), so
// the gate decides whose check gets the next derivation. It knows a client (a ClientKey: an address or an IPv6 /64, and its network, an
// IPv4 /24 or an IPv6 /48) by its checks under way, the checks it asked for lately and its
// failures since its last success, remembered for a while after the last one; a network by
// its checks under way and when one of its clients last failed; and an account by the checks
// of it that started lately.
//
// - A client is failing while it failed, or was turned away after failing, within the last
//   minute, or has another check under way. Checks of failing clients run one at a time, so
//   a derivation is always left for the others.
// - A client that is not failing is a newcomer unless it has failures remembered or its
//   network has: a failure remembered, or a check under way that came before. So a network
//   counts once among newcomers, from its first check on, however many new addresses it
//   brings.
// - Checks run newcomers first, then the other clients that are not failing, then failing
//   ones. Among the first two, checks of the accounts that started fewer checks lately go
//   first (a start counts half as much each quarter of a minute after), and then the
//   earlier. Failing ones run in order of how much their clients asked lately (a check
//   counts once while it waits or runs, and half as much each quarter of a minute after).
// - Only a client with failures remembered can be turned away: its checks wait only while
//   few such wait (a better-placed newcomer to them takes the last one's place) and for
//   maxWait at most. Any other check waits until it runs or its client leaves, and a client
//   that never failed is never marked failing by a refusal.
// - A client's first failure is its own, and so is, once while its failures are remembered,
//   its first check after a minute without a failure. Its other checks are paid, as they
//   start, from a budget per account and one for all accounts together, each so many a
//   minute; past either a check is refused before any derivation.
//
// Why the administrator's right password, from an address and network that have not been
// failing, is never refused and waits for a few derivations at most, whatever the flood: he
// is a newcomer, and each shape puts at most a few checks before his.
// - Right passwords of an account of the flood's own, each from a new address of one /24:
//   after its first check the /24 has one under way, so the others are no newcomers.
// - The same over new /24s: each new network's first check is a newcomer, but the account
//   started many checks lately and his few, so his goes first. A success costs nothing and
//   marks nothing.
// - Wrong guesses for his own account from new addresses, a new /24 every few hundred: one
//   newcomer per new network, and newcomers take either derivation as it frees, so those
//   that came before him (a few a second against the five or more a second two derivations
//   take) are soon run; the rest of each network's guesses are no newcomers, and fail into
//   failing clients of a failed network.
// - Guesses or sign-ins from the /64s of one IPv6 /56 or /48: one network, as above.
// - Any of these sent all at once or paced: a network's first check marks it at once, not
//   when it fails, and no order depends on the pace.
// The one flood this cannot tell from him is one whose every guess is the first of a new
// network, faster than the derivations run: he then waits behind the newcomers that came
// before him. Someone who mistyped is failing for a minute: a spent budget holds him up for
// that minute, not for the flood, since a minute after his last failure his next check is
// free and placed with those of clients that are not failing. Guessing gets no more checks
// than with two free failures and the same budgets: one free failure and one free check
// after a quiet minute are two for each client while its failures are remembered.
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
              succeeded_(other.succeeded_),
              slot_(std::move(other.slot_)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

        void Succeeded() { succeeded_ = true; }

    private:
        friend class SignInGate;
        Turn(SignInGate* gate, Client* client, std::string account, uint64_t arrival, bool failing,
             Admission::Holding slot)
            : gate_(gate),
              client_(client),
              account_(std::move(account)),
              arrival_(arrival),
              failing_(failing),
              slot_(std::move(slot)) {}
        SignInGate* gate_ = nullptr;
        Client* client_ = nullptr;
        std::string account_;
        uint64_t arrival_ = 0;
        bool failing_ = false;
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
    struct Network {
        std::set<uint64_t> arrivals;  // of its clients' checks running or waiting
        Clock::time_point lastFailure{};
    };
    struct Client {
        std::string key;
        std::string network;  // empty: the key is no address
        int active = 0;       // checks running or waiting
        int running = 0;
        int failures = 0;
        Clock::time_point lastFailure{};
        Clock::time_point lastRefusal{};
        bool quietCheckUsed = false;  // the free check after a minute without failures
        double asked = 0;             // checks asked for, each counting less as it ages
        Clock::time_point askedAt{};  // when its last check ended
    };
    enum class State { waiting, running, refused, unpaid };
    struct Waiter {
        Client* client;
        std::string account;
        uint64_t arrival;
        State state = State::waiting;
        bool failing = false;  // counted as such while it runs
        Admission::Holding slot;
    };

    Clock::time_point now() const;
    // Waits for a change, or until `until` on the gate's clock; under mu_.
    void waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until);

    int failures(const Client& client, Clock::time_point now) const;
    bool failing(const Client& client, Clock::time_point now) const;
    // Whether a check of a client that is not failing is no newcomer's.
    bool tainted(const Waiter& waiter, Clock::time_point now) const;
    // Whether a client's checks may be refused.
    bool refusable(const Client& client, Clock::time_point now) const;
    // How many checks of the waiter's account started lately, each counting half as much
    // each quarter of a minute after.
    double accountUse(const Waiter& waiter, Clock::time_point now) const;
    static double decayed(double count, Clock::time_point since, Clock::time_point now);
    double asked(const Client& client, Clock::time_point now) const;
    // Whether waiter `a` is placed before waiter `b`.
    bool before(const Waiter& a, const Waiter& b, Clock::time_point now) const;
    int failingSlots() const;
    // Whether a check may start, paying for it when it has to; under mu_.
    bool afford(const Waiter& waiter, Clock::time_point now);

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
    struct AccountUse {
        double started = 0;
        Clock::time_point at{};
    };
    std::unordered_map<std::string, AccountUse> accounts_;
    std::vector<Waiter*> waiters_;
    // The derivations running, one at a time for a client. Not for a network: someone who
    // shares his network with a flood is placed before its failing clients, and would wait
    // for its checks one by one.
    Admission derivations_;
    int runningFailing_ = 0;
    uint64_t arrivals_ = 0;
    Clock::time_point nextSweep_{};
};

}  // namespace vq::ratelimit
