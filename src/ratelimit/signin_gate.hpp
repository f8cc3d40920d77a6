// The gate that password checks at sign-in pass (the sign-in form, git's and the registry's
// Basic authentication). A check is a key derivation of 64 MiB and about a fifth of a
// CPU-second, two at a time in the process, so the gate decides whose check gets the next
// derivation. It knows a client (a rate-limit key: an address, or an IPv6 /64) by its checks
// under way, the checks it asked for lately and its failures since its last success,
// remembered for a while after the last one; and a client's network (an IPv4 /24, an IPv6
// /48) by when one of its clients last failed.
//
// - A client is failing while it failed, or was turned away for want of a place or of time,
//   within the last minute, or has another check under way. Checks of failing clients run
//   one at a time, so a derivation is always left for the others, and after every check of a
//   client that is not failing.
// - Checks of clients that are not failing run newest first, those from networks without
//   failures before the rest; failing ones run in order of how much their clients asked
//   lately (a check counts once while it waits or runs, and half as much each quarter of a
//   minute after).
// - Few checks wait. A newcomer better placed than the last waiter takes its place, and the
//   last is refused; otherwise the newcomer is refused. A check also gives up after maxWait.
// - A client's first failure is its own, and so is, once while its failures are remembered,
//   its first check after a minute without a failure. Its other checks are paid, as they
//   start, from a budget per account and one for all accounts together, each so many a
//   minute; past either a check is refused before any derivation.
//
// Why a flood of wrong guesses, however paced and from however many addresses, neither locks
// out nor holds up someone who knows the password:
// - A client that has not been failing pays nothing and is placed before every check of a
//   failing client and of a client from a network that failed (from such a network itself,
//   before those that came earlier). A flood's guesses come from failing clients, or are the
//   first of new ones: those come from networks that failed (the new /64s of an IPv6 site
//   share its /48) or, from new networks, in waves that the newest-first order puts behind a
//   later check. So such a client waits for one running derivation to end, not for the
//   flood; only a flood from as many new networks as it has guesses could keep ahead of it.
// - A client that failed a few times is refused while the flood spends the budgets, but a
//   minute after its last failure its next check is free and placed with those of clients
//   that are not failing: a spent budget holds it up for a minute, not for the flood.
// - Guessing gets no more checks than with two free failures and the same budgets: one free
//   failure and one free check after a quiet minute are two for each client while its
//   failures are remembered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ratelimit/ratelimit.hpp"

namespace vq::ratelimit {

struct SignInGateOptions {
    int running = 2;  // checks under way at once, as many as the derivation slots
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
              failing_(other.failing_),
              succeeded_(other.succeeded_) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

        void Succeeded() { succeeded_ = true; }

    private:
        friend class SignInGate;
        Turn(SignInGate* gate, Client* client, bool failing)
            : gate_(gate), client_(client), failing_(failing) {}
        SignInGate* gate_ = nullptr;
        Client* client_ = nullptr;
        bool failing_ = false;
        bool succeeded_ = false;
    };

    // Waits until a check of `account`'s password for `client` may run; none when it is
    // refused.
    std::optional<Turn> Enter(std::string_view client, std::string_view account);

    // Checks waiting now.
    size_t Waiting() const;

    // The gate's clock, for tests; waiting checks then look at it every millisecond.
    void SetClock(std::function<Clock::time_point()> now);

private:
    struct Client {
        std::string key;
        std::string network;  // empty: the key is no address
        int active = 0;       // checks running or waiting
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
    };

    Clock::time_point now() const;
    // Waits for a change, or until `until` on the gate's clock; under mu_.
    void waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until);

    int failures(const Client& client, Clock::time_point now) const;
    bool failing(const Client& client, Clock::time_point now) const;
    bool tainted(const Client& client, Clock::time_point now) const;
    double asked(const Client& client, Clock::time_point now) const;
    // Whether waiter `a` is placed before waiter `b`.
    bool before(const Waiter& a, const Waiter& b, Clock::time_point now) const;
    int failingSlots() const;
    // Whether a check may start, paying for it when it has to; under mu_.
    bool afford(const Waiter& waiter, Clock::time_point now);

    // Starts waiting checks while there is room to run them; under mu_.
    void startWaiting(Clock::time_point now);
    void release(const Turn& turn);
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
    // When a client of each network last failed.
    std::unordered_map<std::string, Clock::time_point> networks_;
    std::vector<Waiter*> waiters_;
    int running_ = 0;
    int runningFailing_ = 0;
    uint64_t arrivals_ = 0;
    Clock::time_point nextSweep_{};
};

}  // namespace vq::ratelimit
